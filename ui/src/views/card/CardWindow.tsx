export function CardWindow() {
  return <div className="cardwindow" />;
}

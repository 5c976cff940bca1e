export function MainView() {
  return <div className="mainview" />;
}

export function OverlayView() {
  return <div className="overlayview" />;
}

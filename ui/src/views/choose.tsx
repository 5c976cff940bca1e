import type { ReactElement } from "react";
import { CardWindow } from "./card/CardWindow";
import { MainView } from "./main/MainView";
import { OverlayView } from "./overlay/OverlayView";

/** The view a window renders, chosen by the address's "window" query parameter. */
export function viewFor(windowParam: string | null): ReactElement {
  if (windowParam === "overlay") return <OverlayView />;
  if (windowParam === "control-card") return <CardWindow />;
  return <MainView />;
}

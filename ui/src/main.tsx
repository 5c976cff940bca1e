import { createRoot } from "react-dom/client";
import { applyPlatformAttribute } from "./bridge/bridge";
import "./i18n/i18n";
import { viewFor } from "./views/choose";

applyPlatformAttribute();
const root = document.getElementById("root");
if (root) createRoot(root).render(viewFor(new URLSearchParams(window.location.search).get("window")));

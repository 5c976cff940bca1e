// The version line at the end of the settings navigation.
import { useEffect, useState } from "react";
import { appVersion } from "../../bridge/bridge";

export function UpdateFooter() {
  const [version, setVersion] = useState<string | undefined>();
  useEffect(() => {
    void appVersion().then(setVersion);
  }, []);
  return <div className="update-footer">Tolvex{version ? ` v${version}` : ""}</div>;
}

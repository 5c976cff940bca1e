// The microphone choice, shared by the launcher and the settings dialog.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invokeCommand } from "../../bridge/bridge";
import { settingsStore } from "../../settings/store";

export interface CaptureDeviceInfo {
  id: string;
  name: string;
  isDefault: boolean;
}

export async function listCaptureDevices(): Promise<CaptureDeviceInfo[]> {
  try {
    const v = await invokeCommand("list_capture_devices");
    return Array.isArray(v) ? (v as CaptureDeviceInfo[]) : [];
  } catch {
    return [];
  }
}

export function micOptions(devices: CaptureDeviceInfo[], selected: string, t: (k: string, p?: Record<string, unknown>) => string) {
  const def = devices.find((d) => d.isDefault);
  const options = [{ value: "", label: def ? t("settings.selfMicDefaultNamed", { name: def.name }) : t("settings.selfMicDefault") }];
  if (selected && !devices.some((d) => d.id === selected)) options.push({ value: selected, label: t("settings.selfMicMissing") });
  for (const d of devices) options.push({ value: d.id, label: d.name });
  return options;
}

export function MicrophoneSelect({ disabled, label, description, tool }: { disabled?: boolean; label?: string; description?: string; tool?: React.ReactNode }) {
  const { t } = useTranslation();
  const selected = settingsStore.use((s) => s.selfMicDeviceId);
  const [devices, setDevices] = useState<CaptureDeviceInfo[]>([]);
  const latest = useRef(0);
  const refresh = useCallback(() => {
    const n = ++latest.current;
    void listCaptureDevices().then((d) => {
      if (n === latest.current) setDevices(d);
    });
  }, []);
  useEffect(() => {
    refresh();
    window.addEventListener("focus", refresh);
    return () => {
      latest.current++;
      window.removeEventListener("focus", refresh);
    };
  }, [refresh]);
  return (
    <label className="picker">
      <span className="picker__head">
        <span className="picker__label">{label ?? t("settings.selfMic")}</span>
        {tool}
      </span>
      <select
        value={selected}
        disabled={disabled}
        onFocus={refresh}
        onPointerDown={refresh}
        onChange={(e) => settingsStore.set({ selfMicDeviceId: e.currentTarget.value })}
      >
        {micOptions(devices, selected, t).map((o) => (
          <option key={o.value || "default"} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {description && <span className="picker__desc">{description}</span>}
    </label>
  );
}

import { settingsStore } from "../../settings/store";
import { closeWizard, mainStore } from "../main/mainState";
import { Wizard } from "./Wizard";

// The setup wizard, while open; a new opening starts afresh.
export function WizardSlot() {
  const wizard = mainStore.use((m) => m.wizard);
  if (!wizard.open) return null;
  return (
    <Wizard
      initialStep={wizard.step}
      onFinished={() => {
        settingsStore.set({ voiceWizardDone: true });
        closeWizard();
      }}
      onClosed={closeWizard}
    />
  );
}

// The setup wizard, while open.
export function WizardSlot() {
  return null;
}

// The What's new card on Home, when one is due.
export function WhatsNewSlot() {
  return null;
}

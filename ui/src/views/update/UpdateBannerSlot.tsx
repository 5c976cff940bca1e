// The update banner above the session banner.
export function UpdateBannerSlot() {
  return null;
}

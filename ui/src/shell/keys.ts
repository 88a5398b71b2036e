// The window's own keys: Ctrl+, opens the settings; Escape closes the update offer, else the settings.
import type { ShellContext } from "./context";

/** The window's key listener; it reads the state as it is when the key arrives. */
export function keyListener({ store }: ShellContext): (event: KeyboardEvent) => void {
  return (event) => {
    const { get, set } = store;
    if (event.ctrlKey && !event.altKey && !event.metaKey && event.key === ",") {
      event.preventDefault();
      set({ securityNoticeOpen: false, settingsOpen: true });
      return;
    }
    if (event.key !== "Escape") return;
    const state = get();
    if (state.availableUpdate && !state.updateInstalling) set({ availableUpdate: null });
    else if (state.settingsOpen) set({ settingsOpen: false });
  };
}

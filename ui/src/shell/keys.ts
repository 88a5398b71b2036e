// The window's own keys: Ctrl+, opens the settings; Escape closes the update offer, else the settings.
import type { ShellContext } from "./context";

/** Whether the focus is inside the update notice, the one place where Escape answers it. */
function inUpdateNotice(): boolean {
  return document.activeElement?.closest(".update-notice") != null;
}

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
    // An offer nobody asked for stays until it is answered: Escape pressed elsewhere (in the
    // composer, a popover) is not an answer to it.
    const answered = state.updateAsked || inUpdateNotice();
    if (state.availableUpdate && !state.updateInstalling && answered) set({ availableUpdate: null });
    else if (state.settingsOpen) set({ settingsOpen: false });
  };
}

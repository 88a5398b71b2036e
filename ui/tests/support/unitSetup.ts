import { configure } from "@testing-library/react";

// A loaded machine can stall a DOM render for over a second; waiting for what eventually appears
// must not fail on the library's 1 s default.
configure({ asyncUtilTimeout: 10_000 });

// jsdom has no modal dialogs: shown means open, and closing says so as the browser does. The browser
// suite checks the real ones (focus, inert background, the top layer).
if (typeof HTMLDialogElement !== "undefined" && typeof HTMLDialogElement.prototype.showModal !== "function") {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.open) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
}

import type { MessageKey } from "../i18n";
import type { ShellState } from "./state";

type GateState = Pick<ShellState, "platformCheckFailed" | "platformCompatibility" | "storageCheckFailed" | "storageReadiness">;

export function platformGateShown(state: GateState): boolean {
  return state.platformCheckFailed || state.platformCompatibility?.supported !== true;
}

export function storageGateShown(state: GateState): boolean {
  return (
    state.platformCompatibility?.supported === true &&
    (state.storageCheckFailed || state.storageReadiness?.sufficient !== true)
  );
}

export type Gate = "platform" | "storage" | null;

export function gateShown(state: GateState): Gate {
  if (platformGateShown(state)) return "platform";
  if (storageGateShown(state)) return "storage";
  return null;
}

export type WindowLayout = "settings" | "compact" | "review" | "working" | "compact-details";

type LayoutState = GateState &
  Pick<
    ShellState,
    "settingsOpen" | "securityNoticeOpen" | "modelSetupOpen" | "captureActive" | "turns" | "generating" | "detailsOpen"
  >;

export function windowLayout(state: LayoutState): WindowLayout {
  if (state.settingsOpen || state.securityNoticeOpen || state.modelSetupOpen || gateShown(state) !== null) {
    return "settings";
  }
  if (state.captureActive) return "compact";
  if (state.turns.some((turn) => Array.isArray(turn.results) && turn.results.length > 0)) return "review";
  if (state.turns.length > 0 || state.generating) return "working";
  if (state.detailsOpen) return "compact-details";
  return "compact";
}

export interface ModalViews {
  gate: Gate;
  modelSetup: boolean;
  securityNotice: boolean;
  settings: boolean;
  /** The update offer as a modal dialog: the answer to a check the user asked for. */
  update: boolean;
  /** The update offer as a notice in the page, which leaves the focus where it is. */
  updateNotice: boolean;
}

type ModalState = GateState &
  Pick<ShellState, "modelSetupOpen" | "securityNoticeOpen" | "settingsOpen" | "availableUpdate" | "updateAsked" | "generating">;

/** Which modal views are shown, by their precedence. */
export function modalViews(state: ModalState): ModalViews {
  const gate = gateShown(state);
  const modelSetup = state.modelSetupOpen && gate === null && !state.settingsOpen;
  const offered = state.availableUpdate !== null && !state.generating;
  return {
    gate,
    modelSetup,
    securityNotice: state.securityNoticeOpen && gate === null && !modelSetup && !state.settingsOpen,
    settings: state.settingsOpen,
    update: offered && state.updateAsked,
    updateNotice: offered && !state.updateAsked,
  };
}

export type MessageHost = "update" | "settings" | "securityNotice" | "modelSetup" | "gate" | "dock";

/** Where the inline message shows: in the modal view that lies above the others, else in the dock. */
export function messageHost(views: ModalViews): MessageHost {
  if (views.update) return "update";
  if (views.settings) return "settings";
  if (views.securityNotice) return "securityNotice";
  if (views.modelSetup) return "modelSetup";
  if (views.gate !== null) return "gate";
  return "dock";
}

const statusKeys: Record<string, MessageKey | undefined> = {
  Generating: "status.working",
  ReviewReady: "status.readyToReview",
  Applying: "status.applying",
  Applied: "status.done",
  ClipboardOnly: "status.copied",
  Undone: "status.restored",
};

/** The message key of a task status, or none. */
export function statusLabel(status: string): MessageKey | undefined {
  return Object.prototype.hasOwnProperty.call(statusKeys, status) ? statusKeys[status] : undefined;
}

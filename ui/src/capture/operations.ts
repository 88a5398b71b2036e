// The capture's operations on the page state: the core's progress reports, adopting a capture as
// the new task, starting and cancelling a capture, and a new task.
import type { TextDeltaBuffer } from "../conversation/agent";
import { catalogueMessage, failureMessage } from "../errors";
import type { CaptureProgress, CaptureResult } from "../records";
import type { PreviewBudget } from "../review/review";
import type { ShellContext } from "../shell/context";
import { isActivePhase, isNewerProgress } from "./capture";

/** What a new task clears of the other parts of the page. */
export interface CaptureDeps {
  previews: PreviewBudget;
  deltas: TextDeltaBuffer;
}

export class CaptureOperations {
  /** The composer's text field, for moving the focus there. */
  composerField: HTMLTextAreaElement | null = null;

  constructor(
    private readonly context: ShellContext,
    private readonly parts: CaptureDeps,
  ) {}

  /** Moves the focus to the composer's text field on the next frame. */
  focusComposer(): void {
    requestAnimationFrame(() => this.composerField?.focus());
  }

  /** Moves the focus to the composer's text field now, and once more on the next frame in case it was disabled. */
  focusComposerNow(): void {
    this.composerField?.focus();
    this.focusComposer();
  }

  acceptProgress(report: CaptureProgress): void {
    const { get, set, refs } = this.context.store;
    const last = get().captureProgress;
    if (!isNewerProgress(last, report)) return;
    const newCapture = !last || Number(last.captureId) !== Number(report.captureId);
    const active = isActivePhase(report);
    set({ captureProgress: report, captureActive: active });
    if (newCapture) set({ captureCancelling: false, message: null, detailsOpen: false });
    if (active) return;
    set({ captureCancelling: false });
    if (report.phase === "failed") set({ message: failureMessage(report.error ?? "Capture failed") });
    else if (report.phase === "cancelled") set({ message: catalogueMessage("capture.cancelled") });
    else if (report.phase === "completed" && Number(report.captureId) > refs.lastCaptureId) {
      // Normally the captured event came first; this load covers a lost one.
      this.context.invoke("get_current_capture").then(
        (capture) => {
          if (capture && Number(capture.captureId) === Number(report.captureId)) this.adoptCapture(capture);
        },
        () => {},
      );
    }
    this.focusComposer();
  }

  adoptCapture(capture: CaptureResult | null, force = false): void {
    const { set, refs } = this.context.store;
    const id = capture?.captureId;
    if (!force && id !== undefined && id !== null && Number(id) <= refs.lastCaptureId) return;
    if (id !== undefined && id !== null) refs.lastCaptureId = Number(id);
    refs.taskEpoch += 1;
    this.parts.previews.clearPreviews();
    this.parts.deltas.reset();
    refs.stickToBottom = true;
    refs.runId = "";
    refs.lastSequence = 0;
    refs.currentTurnId = "";
    refs.preparePromise = null;
    refs.prepareError = null;
    refs.stopRequested = false;
    set({
      capture,
      detailsOpen: false,
      undoAvailable: false,
      undoGroupId: null,
      agentSessionReady: false,
      generating: false,
      stopping: false,
      pendingReviews: [],
      selectedPaths: [],
      turns: [],
      collapsedResults: [],
      status: "Captured",
    });
  }

  async startCapture(): Promise<boolean> {
    const { get, set, refs } = this.context.store;
    if (get().captureActive || refs.operationLock) return false;
    set({ captureActive: true, detailsOpen: false, settingsOpen: false, securityNoticeOpen: false, message: null });
    try {
      await this.context.invoke("capture_clipboard");
      const report = await this.context.invoke("get_capture_progress");
      if (report) this.acceptProgress(report);
      return true;
    } catch (error) {
      set({ message: failureMessage(error) });
      const report = await this.context.invoke("get_capture_progress").catch(() => null);
      if (report && isActivePhase(report)) this.acceptProgress(report);
      else set({ captureActive: false });
      return false;
    }
  }

  async cancelRunningCapture(): Promise<void> {
    const { get, set } = this.context.store;
    const report = get().captureProgress;
    if (!report || !isActivePhase(report) || get().captureCancelling) return;
    set({ captureCancelling: true });
    try {
      await this.context.invoke("cancel_capture", { captureId: report.captureId });
    } catch (error) {
      set({ captureCancelling: false, message: failureMessage(error) });
    }
  }

  async startNewTask(): Promise<boolean> {
    const { get, set, refs } = this.context.store;
    const state = get();
    if (state.generating || state.captureActive || refs.operationLock) return false;
    set({ captureActive: true, detailsOpen: false, settingsOpen: false, securityNoticeOpen: false, message: null });
    try {
      this.adoptCapture(await this.context.invoke("reset_task"), true);
      return true;
    } catch (error) {
      set({ message: failureMessage(error) });
      return false;
    } finally {
      set({ captureActive: false });
      this.focusComposer();
    }
  }

  /** One poll of the running capture's progress; a failed poll changes nothing. */
  pollProgress(): void {
    this.context.invoke("get_capture_progress").then(
      (report) => {
        if (report) this.acceptProgress(report);
      },
      () => {},
    );
  }

  /** The header's button: a new task once the conversation has turns, else a capture. */
  pressCaptureButton(): void {
    if (this.context.store.get().turns.length > 0) void this.startNewTask();
    else void this.startCapture();
  }
}

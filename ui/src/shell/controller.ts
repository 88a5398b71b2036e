// The page shell's operations. Each reads the state as it is when it runs (the store is
// synchronous), so event handlers and the key listener never act on a stale copy.
import { isActivePhase, isNewerProgress } from "../capture/capture";
import { appVersion, hasBridge, invoke, listen, openUrl, type Unlisten } from "../core";
import { downloadPageUrl } from "../config";
import {
  extractDiagnostic,
  keepNewestTurns,
  lastChars,
  MAX_TOOLS,
  PREVIEW_CHARS,
  promptFor,
  settleRunningTools,
  settleTool,
  TextDeltaBuffer,
  toolArgumentLabel,
  updateTurns,
  type AgentEvent,
  type ConversationTurn,
  type ImagePreviewPair,
  type ReviewEntry,
} from "../conversation/agent";
import {
  catalogueMessage,
  ErrorMessageMapper,
  failureMessage,
  isAuthRequired,
  isCreditsError,
  messageText,
  outcomeMessage,
  updateErrorMessage,
} from "../errors";
import type { LanguageCode, Translate } from "../i18n";
import { draftsFromState } from "../models";
import { keptPickerKey, pickerOptions, storedPickerValue, type ModelPickerOption } from "../picker";
import { SettingsController } from "../settings/operations";
import type {
  AgentWorkspaceChange,
  CaptureProgress,
  CloudModelCatalog,
  DiffSpan,
  CaptureResult,
  DesktopUpdate,
  ModelSettingsState,
  PlatformCompatibility,
  ShortcutSettings,
  StorageReadiness,
  StorageUsage,
  WorkspaceAccessState,
} from "../records";
import {
  MAX_PREVIEW_IMAGES,
  mapLimited,
  mergeApplyResult,
  mergeTurnResults,
  mergeUndoResult,
  PREVIEWS_IN_FLIGHT,
  PreviewBudget,
  reviewCopyErrorKey,
  togglePath,
  type AgentApplyResult,
  type AgentUndoResult,
  type ImagePreview,
} from "../review/review";
import type { ReviewAction, ReviewSource } from "../review/views";
import type { ShellStore } from "./state";

export { isActivePhase, isNewerProgress };

export const UPDATE_CHECK_DELAY_MS = 4000;

function newId(): string {
  return crypto.randomUUID();
}

export class ShellController {
  /** The composer's text field, for moving the focus there. */
  composerField: HTMLTextAreaElement | null = null;
  readonly deltas: TextDeltaBuffer;
  readonly settings = new SettingsController(this);

  constructor(
    readonly store: ShellStore,
    private readonly translate: () => Translate,
    private readonly language: () => LanguageCode = () => "en",
    readonly previews: PreviewBudget = new PreviewBudget(),
  ) {
    this.deltas = new TextDeltaBuffer((owner, text) =>
      this.updateTurn(owner, (turn) => (turn.state === "running" ? { ...turn, response: turn.response + text } : turn)),
    );
  }

  get t(): Translate {
    return this.translate();
  }

  mapError(error: unknown): string {
    return ErrorMessageMapper(error, this.translate());
  }

  // Start-up gates.

  async checkPlatform(): Promise<void> {
    const { set } = this.store;
    set({ platformChecking: true, platformCheckFailed: false });
    try {
      set({ platformCompatibility: await invoke<PlatformCompatibility>("get_platform_compatibility") });
    } catch {
      set({ platformCompatibility: null, platformCheckFailed: true });
    }
    set({ platformChecking: false });
  }

  async checkStorage(): Promise<void> {
    const { get, set } = this.store;
    if (get().platformCompatibility?.supported !== true) return;
    set({ storageChecking: true, storageCheckFailed: false });
    try {
      set({ storageReadiness: await invoke<StorageReadiness>("get_storage_readiness") });
    } catch {
      set({ storageReadiness: null, storageCheckFailed: true });
    }
    set({ storageChecking: false });
  }

  async clearCacheAndRetry(): Promise<void> {
    const { set } = this.store;
    set({ storageChecking: true, storageCheckFailed: false });
    try {
      set({ storageUsage: await invoke<StorageUsage>("clear_cache") });
      set({ storageReadiness: await invoke<StorageReadiness>("get_storage_readiness") });
    } catch {
      set({ storageReadiness: null, storageCheckFailed: true });
    }
    set({ storageChecking: false });
  }

  quit(): void {
    invoke("quit_app").catch((error: unknown) => this.store.set({ message: failureMessage(error) }));
  }

  // Events.

  /** Subscribes the core's events; answers the teardown. */
  wireEvents(): () => void {
    const wiring = { tornDown: false };
    const handlers: Array<[string, (payload: unknown) => void]> = [
      ["corvane://capture-progress", (payload) => this.acceptProgress(payload as CaptureProgress)],
      ["corvane://capture-error", (payload) => this.store.set({ message: failureMessage(payload) })],
      ["corvane://captured", (payload) => this.adoptCapture(payload as CaptureResult | null)],
      ["corvane://agent-event", (payload) => this.handleAgentEvent(payload as AgentEvent)],
      ["corvane://open-settings", () => this.store.set({ securityNoticeOpen: false, settingsOpen: true })],
      ["corvane://new-task", () => void this.startNewTask()],
    ];
    const subscriptions = handlers.map(([event, handler]) =>
      listen(event, (payload) => {
        if (!wiring.tornDown) handler(payload);
      }),
    );
    Promise.all(subscriptions)
      .then(async () => {
        if (wiring.tornDown) return;
        const report = await invoke<CaptureProgress | null>("get_capture_progress");
        if (wiring.tornDown) return;
        if (report) this.acceptProgress(report);
        if (!this.store.refs.initDone) {
          this.store.refs.initDone = true;
          this.loadInitialState();
        }
      })
      .catch((error: unknown) => {
        if (!wiring.tornDown) this.store.set({ message: failureMessage(error) });
      });
    return () => {
      wiring.tornDown = true;
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlistenWithRetry(unlisten), () => {});
      }
    };
  }

  loadInitialState(): void {
    const { get, set } = this.store;
    invoke<ModelSettingsState>("get_ai_models").then(
      (settings) => {
        set({ modelSettings: settings, modelDrafts: draftsFromState(settings), modelSetupOpen: !settings.ready });
        if (settings.cloudAvailable && settings.cloudAuthenticated) void this.refreshCloudCatalog(true);
      },
      () => set({ modelSetupOpen: true }),
    );
    invoke<WorkspaceAccessState>("get_workspace_access").then(
      (access) =>
        set(access.noticeShown
          ? { workspaceAccessEnabled: access.enabled, workspaceNoticeShown: true }
          : { workspaceAccessEnabled: access.enabled, workspaceNoticeShown: false, securityNoticeOpen: true }),
      () => {},
    );
    invoke<ShortcutSettings>("get_shortcuts").then((shortcutTexts) => set({ shortcutTexts }), () => {});
    invoke<string | null>("get_selected_model")
      .then(
        (value) => {
          if (typeof value === "string" && value.startsWith("configured:")) set({ pickerKey: value });
        },
        () => {},
      )
      .finally(() => set({ pickerRestored: true }));
    invoke<CaptureResult | null>("get_current_capture").then(
      (capture) => {
        if (capture) this.adoptCapture(capture);
        else if (get().captureProgress === null) void this.startCapture();
      },
      () => {},
    );
  }

  // Capture and task.

  /** Moves the focus to the composer's text field on the next frame. */
  focusComposer(): void {
    requestAnimationFrame(() => this.composerField?.focus());
  }

  acceptProgress(report: CaptureProgress): void {
    const { get, set, refs } = this.store;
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
      invoke<CaptureResult | null>("get_current_capture").then(
        (capture) => {
          if (capture && Number(capture.captureId) === Number(report.captureId)) this.adoptCapture(capture);
        },
        () => {},
      );
    }
    this.focusComposer();
  }

  adoptCapture(capture: CaptureResult | null, force = false): void {
    const { set, refs } = this.store;
    const id = capture?.captureId;
    if (!force && id !== undefined && id !== null && Number(id) <= refs.lastCaptureId) return;
    if (id !== undefined && id !== null) refs.lastCaptureId = Number(id);
    refs.taskEpoch += 1;
    this.previews.clearPreviews();
    this.deltas.reset();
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
    const { get, set, refs } = this.store;
    if (get().captureActive || refs.operationLock) return false;
    set({ captureActive: true, detailsOpen: false, settingsOpen: false, securityNoticeOpen: false, message: null });
    try {
      await invoke("capture_clipboard");
      const report = await invoke<CaptureProgress | null>("get_capture_progress");
      if (report) this.acceptProgress(report);
      return true;
    } catch (error) {
      set({ message: failureMessage(error) });
      const report = await invoke<CaptureProgress | null>("get_capture_progress").catch(() => null);
      if (report && isActivePhase(report)) this.acceptProgress(report);
      else set({ captureActive: false });
      return false;
    }
  }

  async cancelRunningCapture(): Promise<void> {
    const { get, set } = this.store;
    const report = get().captureProgress;
    if (!report || !isActivePhase(report) || get().captureCancelling) return;
    set({ captureCancelling: true });
    try {
      await invoke("cancel_capture", { captureId: report.captureId });
    } catch (error) {
      set({ captureCancelling: false, message: failureMessage(error) });
    }
  }

  async startNewTask(): Promise<boolean> {
    const { get, set, refs } = this.store;
    const state = get();
    if (state.generating || state.captureActive || refs.operationLock) return false;
    set({ captureActive: true, detailsOpen: false, settingsOpen: false, securityNoticeOpen: false, message: null });
    try {
      this.adoptCapture(await invoke<CaptureResult | null>("reset_task"), true);
      return true;
    } catch (error) {
      set({ message: failureMessage(error) });
      return false;
    } finally {
      set({ captureActive: false });
      this.focusComposer();
    }
  }

  /** The header's button: a new task once the conversation has turns, else a capture. */
  pressCaptureButton(): void {
    if (this.store.get().turns.length > 0) void this.startNewTask();
    else void this.startCapture();
  }

  // The conversation.

  updateTurn(id: string, change: (turn: ConversationTurn) => ConversationTurn): void {
    const before = this.store.get().turns;
    this.store.set((state) => ({ turns: updateTurns(state.turns, id, change) }));
    this.releaseDroppedTurns(before);
  }

  /** The previews of turns no longer kept give their charges back. */
  private releaseDroppedTurns(before: ConversationTurn[]): void {
    const kept = new Set(this.store.get().turns.map((turn) => turn.id));
    for (const turn of before) if (!kept.has(turn.id)) this.previews.release(turn.id);
  }

  pickerOptions(): ModelPickerOption[] {
    const state = this.store.get();
    return pickerOptions(state.cloudCatalog, state.modelSettings, state.cloudBalanceBlocked, this.language());
  }

  pickerChoice(): ModelPickerOption | undefined {
    const { pickerKey } = this.store.get();
    return this.pickerOptions().find((option) => option.key === pickerKey);
  }

  canSend(): boolean {
    const state = this.store.get();
    const choice = this.pickerChoice();
    return (
      state.capture !== null &&
      state.draft.trim() !== "" &&
      choice !== undefined &&
      !choice.disabled &&
      state.busyAction !== "cloud-picker" &&
      !state.captureActive &&
      !state.generating &&
      state.status !== "Applying" &&
      !state.copying &&
      !state.undoing &&
      !state.exporting
    );
  }

  /** Keeps a usable picker choice after the options or the catalog changed. */
  keepPickerChoice(): void {
    const { get, set, refs } = this.store;
    const options = this.pickerOptions();
    if (options.length === 0) return;
    const preferences = get().cloudCatalog?.preferences ?? null;
    const key = keptPickerKey(options, get().pickerKey, preferences, refs.previousCloudPreferences);
    refs.previousCloudPreferences = preferences;
    set({ pickerKey: key });
  }

  /** Stores a configured choice; a cloud choice removes the stored value. */
  storePickerChoice(): void {
    const { pickerKey, pickerRestored } = this.store.get();
    if (!pickerRestored || pickerKey === "") return;
    invoke("set_selected_model", { value: storedPickerValue(pickerKey) }).catch(() => {});
  }

  setDraft(draft: string): void {
    this.store.set({ draft });
    if (draft.trim() !== "") void this.prepareAgentSession();
  }

  /** Starts a session while the user types; none when no session may be prepared now. */
  prepareAgentSession(): Promise<boolean> | undefined {
    const { get, set, refs } = this.store;
    const state = get();
    const choice = this.pickerChoice();
    if (
      !state.capture ||
      !state.modelSettings.ready ||
      !state.workspaceAccessEnabled ||
      !choice ||
      choice.disabled ||
      state.generating ||
      state.busyAction === "cloud-picker"
    ) {
      return undefined;
    }
    if (state.agentSessionReady) return Promise.resolve(true);
    if (refs.preparePromise) return refs.preparePromise;
    const epoch = refs.taskEpoch;
    const runId = newId();
    refs.runId = runId;
    refs.lastSequence = 0;
    refs.prepareError = null;
    const current = () => refs.taskEpoch === epoch && refs.runId === runId;
    const prepare = invoke("prepare_agent", { runId }).then(
      () => {
        if (!current()) return false;
        set({ agentSessionReady: true });
        return true;
      },
      (error: unknown) => {
        if (current()) {
          refs.runId = "";
          refs.prepareError = { error };
        }
        return false;
      },
    );
    const held = prepare.finally(() => {
      if (refs.preparePromise === held) refs.preparePromise = null;
    });
    refs.preparePromise = held;
    return held;
  }

  async sendInstruction(): Promise<void> {
    const { get, set, refs } = this.store;
    const state = get();
    const choice = this.pickerChoice();
    if (
      refs.operationLock ||
      !state.capture ||
      state.draft.trim() === "" ||
      !choice ||
      choice.disabled ||
      state.generating ||
      state.busyAction === "cloud-picker"
    ) {
      return;
    }
    if (!state.modelSettings.ready) {
      set({ settingsOpen: true });
      return;
    }
    if (!state.workspaceAccessEnabled) {
      set(state.workspaceNoticeShown ? { settingsOpen: true } : { securityNoticeOpen: true });
      return;
    }
    const epoch = refs.taskEpoch;
    const instruction = state.draft.trim();
    const turnId = newId();
    refs.stickToBottom = true;
    refs.currentTurnId = turnId;
    const turn: ConversationTurn = {
      id: turnId,
      instruction,
      response: "",
      tools: [],
      results: [],
      imagePreviews: {},
      state: "running",
    };
    refs.stopRequested = false;
    set({
      message: null,
      turns: keepNewestTurns([...state.turns, turn]),
      draft: "",
      status: "Generating",
      generating: true,
      stopping: false,
      pendingReviews: [],
      selectedPaths: [],
    });
    this.releaseDroppedTurns(state.turns);

    try {
      let ready = get().agentSessionReady;
      if (!ready && refs.preparePromise) {
        ready = await refs.preparePromise;
        if (refs.taskEpoch !== epoch) return;
      }
      if (!ready && refs.prepareError) {
        const { error } = refs.prepareError;
        refs.prepareError = null;
        throw error;
      }
      const agentModel = get().modelSettings.models.find((model) => model.capability === "agent");
      const prompt = promptFor(instruction, choice, agentModel?.id);
      if (ready) {
        await invoke("follow_up_agent", { prompt });
      } else {
        const runId = newId();
        refs.runId = runId;
        refs.lastSequence = 0;
        await invoke("start_agent", { prompt, runId });
        if (refs.taskEpoch !== epoch) return;
        set({ agentSessionReady: true });
      }
      if (refs.taskEpoch !== epoch) return;
      if (refs.stopRequested) await invoke("abort_agent");
    } catch (error) {
      if (refs.taskEpoch !== epoch) return;
      const credits = isCreditsError(error);
      if (credits) this.markCreditsBlocked();
      refs.runId = "";
      refs.stopRequested = false;
      const mapped = this.mapError(error);
      set((now) => ({
        agentSessionReady: false,
        generating: false,
        stopping: false,
        status: now.pendingReviews.length > 0 ? "ReviewReady" : "Captured",
        message: failureMessage(error),
      }));
      this.updateTurn(turnId, (failed) => ({
        ...failed,
        state: "failed",
        tools: settleRunningTools(failed.tools, "failed"),
        error: mapped,
        diagnostic: extractDiagnostic(error, this.t),
        recovery: credits ? "top-up-cloud-balance" : null,
      }));
    }
  }

  async stopTurn(): Promise<void> {
    const { get, set, refs } = this.store;
    if (!get().generating || get().stopping) return;
    refs.stopRequested = true;
    set({ stopping: true });
    try {
      await invoke("abort_agent");
    } catch (error) {
      // Before the session is ready the send aborts again once its start has been answered.
      if (get().agentSessionReady) {
        refs.stopRequested = false;
        set({ stopping: false, message: failureMessage(error) });
      }
    }
  }

  handleAgentEvent(event: AgentEvent): void {
    const { get, set, refs } = this.store;
    if (!event || !refs.runId || event.runId !== refs.runId) return;
    const sequence = Number(event.sequence);
    if (!(sequence > refs.lastSequence)) return;
    refs.lastSequence = sequence;
    const turnId = refs.currentTurnId;
    switch (event.type) {
      case "ready": {
        set({ agentSessionReady: true });
        // Only a turn still running goes on generating: a session prepared after the last turn
        // ended (say its process exited) must not bring back the stop button.
        const turn = get().turns.find((candidate) => candidate.id === turnId);
        if (turn?.state === "running") set({ generating: true, stopping: false, status: "Generating" });
        return;
      }
      case "text_delta":
        this.deltas.push(turnId, typeof event.text === "string" ? event.text : "");
        return;
      case "activity":
        this.deltas.flush();
        this.updateTurn(turnId, (turn) => (turn.state === "running" ? { ...turn, phase: event.phase ?? null } : turn));
        return;
      case "tool_update":
        this.updateTurn(turnId, (turn) =>
          turn.state !== "running"
            ? turn
            : {
                ...turn,
                tools: turn.tools.map((tool) =>
                  tool.id === event.toolCallId && tool.state === "running"
                    ? { ...tool, preview: lastChars(String(event.text ?? ""), PREVIEW_CHARS) }
                    : tool,
                ),
              },
        );
        return;
      case "tool_start": {
        const name = String(event.name ?? "");
        const tool = { id: String(event.toolCallId ?? ""), name, label: toolArgumentLabel(name, event.args), state: "running" as const, preview: null };
        this.updateTurn(turnId, (turn) => ({ ...turn, tools: [...turn.tools.slice(-(MAX_TOOLS - 1)), tool], phase: null }));
        return;
      }
      case "tool_end":
        this.updateTurn(turnId, (turn) => ({ ...turn, tools: settleTool(turn.tools, event.toolCallId, event.isError === true) }));
        return;
      case "changes":
        refs.stopRequested = false;
        this.deltas.flush();
        void this.finishWithChanges(Array.isArray(event.changes) ? event.changes : []);
        return;
      case "aborted":
        refs.stopRequested = false;
        this.deltas.flush();
        set((state) => ({
          generating: false,
          stopping: false,
          status: state.pendingReviews.length > 0 ? "ReviewReady" : "Captured",
        }));
        this.updateTurn(turnId, (turn) => ({ ...turn, state: "cancelled", tools: settleRunningTools(turn.tools, "cancelled") }));
        return;
      case "failed":
        this.failTurn(event.error ?? "", false);
        return;
      case "response":
        if (event.ok === false) this.failTurn(event.error ?? null, true);
        return;
      default:
        return;
    }
  }

  /** Ends the current turn as failed; a null error is a response that carried no text. */
  private failTurn(error: unknown, responseFailed: boolean): void {
    const { get, set, refs } = this.store;
    refs.stopRequested = false;
    this.deltas.flush();
    if (responseFailed || /AGENT_PROCESS_EXITED/i.test(String(error))) {
      if (!responseFailed) refs.prepareError = null;
      refs.runId = "";
      set({ agentSessionReady: false });
    }
    const credits = isCreditsError(error);
    if (credits) this.markCreditsBlocked();
    const message = error === null ? catalogueMessage("message.requestFailed", undefined, true) : failureMessage(error);
    const mapped = messageText(message, this.t);
    set((state) => ({
      generating: false,
      stopping: false,
      status: !responseFailed && state.pendingReviews.length > 0 ? "ReviewReady" : "Captured",
      message,
    }));
    const settings = get().modelSettings;
    if (!responseFailed && settings.cloudAvailable && settings.cloudAuthenticated) void this.refreshCloudCatalog(true);
    this.updateTurn(refs.currentTurnId, (turn) => ({
      ...turn,
      state: "failed",
      tools: settleRunningTools(turn.tools, "failed"),
      error: mapped,
      diagnostic: extractDiagnostic(error, this.t),
      recovery: credits ? "top-up-cloud-balance" : null,
    }));
  }

  private async finishWithChanges(changes: AgentWorkspaceChange[]): Promise<void> {
    const { get, set, refs } = this.store;
    const epoch = refs.taskEpoch;
    const turnId = refs.currentTurnId;
    try {
      if (!(await this.buildReview(changes))) return;
      const settings = get().modelSettings;
      if (settings.cloudAvailable && settings.cloudAuthenticated) void this.refreshCloudCatalog(true);
    } catch (error) {
      if (refs.taskEpoch !== epoch) return;
      const mapped = this.mapError(error);
      set({ message: failureMessage(error), generating: false, stopping: false, status: "Captured" });
      this.updateTurn(turnId, (turn) => ({
        ...turn,
        state: "failed",
        tools: settleRunningTools(turn.tools, "failed"),
        error: mapped,
      }));
    }
  }

  // The review.

  /** Entries for changes: text changes get their word diffs; `lenient` leaves a failed diff empty. */
  private async reviewEntries(changes: AgentWorkspaceChange[], lenient: boolean): Promise<ReviewEntry[]> {
    return Promise.all(
      changes.map(async (change) => {
        if (change.contentKind !== "text") return { change, diff: [] };
        try {
          const diff = await invoke<DiffSpan[]>("diff_agent_change", {
            original: change.originalText ?? "",
            proposed: change.proposedText ?? "",
          });
          return { change, diff: Array.isArray(diff) ? diff : [] };
        } catch (error) {
          if (lenient) return { change, diff: [] };
          throw error;
        }
      }),
    );
  }

  /** One side's preview for the turn `owner`, or none when it fails or is refused. */
  private async loadPreview(path: string, source: ReviewSource, epoch: number, owner: string): Promise<string | undefined> {
    try {
      const answer = await invoke<ImagePreview>("get_image_preview", { path, source });
      if (this.store.refs.taskEpoch !== epoch) return undefined;
      return await this.previews.admitPreview(answer.dataUrl, answer.byteLength, owner);
    } catch {
      return undefined;
    }
  }

  /**
   * Turns a change set into the current turn's results with the previews of its first images;
   * answers false when the task was replaced meanwhile.
   */
  async buildReview(changes: AgentWorkspaceChange[]): Promise<boolean> {
    const { set, refs } = this.store;
    const epoch = refs.taskEpoch;
    const turnId = refs.currentTurnId;
    const entries = await this.reviewEntries(changes, false);
    if (refs.taskEpoch !== epoch) return false;

    const sides: Array<{ path: string; source: ReviewSource }> = [];
    for (const change of changes.filter((candidate) => candidate.contentKind === "image").slice(0, MAX_PREVIEW_IMAGES)) {
      if (change.kind !== "created") sides.push({ path: change.path, source: "original" });
      if (change.kind !== "deleted") sides.push({ path: change.path, source: "proposed" });
    }
    const urls = await mapLimited(sides, PREVIEWS_IN_FLIGHT, (side) => this.loadPreview(side.path, side.source, epoch, turnId));
    if (refs.taskEpoch !== epoch) return false;
    const pairs = new Map<string, ImagePreviewPair>();
    sides.forEach((side, index) => {
      const url = urls[index];
      if (url === undefined) return;
      pairs.set(side.path, { ...pairs.get(side.path), [side.source]: url });
    });

    set({
      pendingReviews: entries,
      selectedPaths: [...new Set(entries.map((entry) => entry.change.path))],
      generating: false,
      stopping: false,
      status: entries.length > 0 ? "ReviewReady" : "Captured",
    });
    let found = false;
    this.updateTurn(turnId, (turn) => {
      found = true;
      return {
        ...turn,
        tools: settleRunningTools(turn.tools, "cancelled"),
        results: entries,
        imagePreviews: Object.fromEntries(pairs),
        state: "complete",
      };
    });
    if (!found) this.previews.release(turnId);
    if (entries.length === 0) set({ message: catalogueMessage("message.noChangesNeeded") });
    return true;
  }

  toggleSelectedPath(path: string): void {
    this.store.set((state) => ({ selectedPaths: togglePath(state.selectedPaths, path) }));
  }

  selectAllPaths(): void {
    this.store.set((state) => ({ selectedPaths: [...new Set(state.pendingReviews.map((entry) => entry.change.path))] }));
  }

  selectNoPaths(): void {
    this.store.set({ selectedPaths: [] });
  }

  toggleCollapsed(key: string): void {
    this.store.set((state) => ({ collapsedResults: togglePath(state.collapsedResults, key) }));
  }

  async applySelected(): Promise<void> {
    const { get, set, refs } = this.store;
    const state = get();
    if (refs.operationLock || state.generating || state.status !== "ReviewReady") return;
    refs.operationLock = true;
    const epoch = refs.taskEpoch;
    set({ status: "Applying", message: null });
    try {
      const answer = await invoke<AgentApplyResult>("apply_agent_changes", { paths: [...state.selectedPaths] });
      if (refs.taskEpoch !== epoch) return;
      const entries = await this.reviewEntries(answer.remainingChanges ?? [], true);
      if (refs.taskEpoch !== epoch) return;
      const merged = mergeApplyResult(undefined, answer, entries);
      set({ status: merged.status, pendingReviews: merged.pendingReviews, selectedPaths: merged.selectedPaths });
      this.updateTurn(refs.currentTurnId, (turn) => ({
        ...turn,
        appliedPaths: mergeApplyResult(turn.appliedPaths, answer, entries).appliedPaths,
        results: mergeTurnResults(turn.results, entries),
      }));
      set({
        undoAvailable: answer.undoAvailable === true,
        undoGroupId: typeof answer.undoGroupId === "string" ? answer.undoGroupId : null,
        message: outcomeMessage(String(answer.message ?? "")),
      });
    } catch (error) {
      if (refs.taskEpoch === epoch) set({ status: "ReviewReady", message: failureMessage(error) });
    } finally {
      refs.operationLock = false;
    }
  }

  async undoLastApply(): Promise<void> {
    const { get, set, refs } = this.store;
    const state = get();
    if (state.undoGroupId === null || state.generating || state.captureActive || refs.operationLock) return;
    refs.operationLock = true;
    const epoch = refs.taskEpoch;
    set({ undoing: true, message: null });
    try {
      const answer = await invoke<AgentUndoResult>("undo_last", { id: state.undoGroupId });
      const entries = await this.reviewEntries(answer.remainingChanges ?? [], true);
      if (refs.taskEpoch !== epoch) return;
      const merged = mergeUndoResult(undefined, answer, entries);
      set({ status: merged.status, pendingReviews: merged.pendingReviews, selectedPaths: merged.selectedPaths });
      this.updateTurn(refs.currentTurnId, (turn) => ({
        ...turn,
        appliedPaths: mergeUndoResult(turn.appliedPaths, answer, entries).appliedPaths,
        results: mergeTurnResults(turn.results, entries),
      }));
      set({ undoAvailable: false, undoGroupId: null, message: outcomeMessage(String(answer.message ?? "")) });
    } catch (error) {
      set({ message: failureMessage(error) });
    } finally {
      refs.operationLock = false;
      set({ undoing: false });
    }
  }

  async copyResult(): Promise<void> {
    const { get, set, refs } = this.store;
    if (refs.operationLock || get().generating) return;
    refs.operationLock = true;
    set({ copying: true });
    try {
      await invoke("copy_agent_result");
      set({ message: catalogueMessage("message.resultCopied") });
    } catch (error) {
      set({ message: failureMessage(error) });
    } finally {
      refs.operationLock = false;
      set({ copying: false });
    }
  }

  /** Opens or saves a separate copy of one side of a change; the review-copy codes are mapped here. */
  async requestReviewCopy(change: AgentWorkspaceChange, source: ReviewSource, action: ReviewAction): Promise<void> {
    const { get, set, refs } = this.store;
    const state = get();
    if (refs.operationLock || state.generating || state.captureActive) return;
    refs.operationLock = true;
    set({ exporting: true, message: null });
    const epoch = refs.taskEpoch;
    try {
      const answer = await invoke<string | null>("export_review_copy", {
        path: change.path,
        source,
        action,
        expectedHash: source === "original" ? change.originalHash : change.proposedHash,
        // The save dialog's title, in the page's language.
        ...(action === "save" ? { title: this.t("review.saveTitle") } : {}),
      });
      if (refs.taskEpoch === epoch && typeof answer === "string" && answer !== "") {
        set({ message: action === "open" ? catalogueMessage("review.opened") : catalogueMessage("review.saved", { path: answer }) });
      }
    } catch (error) {
      if (refs.taskEpoch === epoch) set({ message: catalogueMessage(reviewCopyErrorKey(error, action), undefined, true) });
    } finally {
      refs.operationLock = false;
      set({ exporting: false });
    }
  }

  // The cloud account as the composer needs it.

  markCreditsBlocked(): void {
    const { get, set, refs } = this.store;
    const credits = get().cloudCatalog?.credits;
    refs.blockedCredits = typeof credits === "number" ? credits : (refs.blockedCredits ?? 0);
    set({ cloudBalanceBlocked: true });
  }

  async refreshCloudCatalog(quiet = true): Promise<void> {
    const { set, refs } = this.store;
    try {
      const catalog = await invoke<CloudModelCatalog>("get_cloud_models");
      if (catalog.credits <= 0) {
        refs.blockedCredits = catalog.credits;
        set({ cloudBalanceBlocked: true });
      } else if (refs.blockedCredits !== null && catalog.credits > refs.blockedCredits) {
        refs.blockedCredits = null;
        set({ cloudBalanceBlocked: false });
      }
      set({ cloudCatalog: catalog });
    } catch (error) {
      set({ cloudCatalog: null });
      if (isAuthRequired(error)) {
        refs.blockedCredits = null;
        set((state) => {
          const models = state.modelSettings.models.map((model) =>
            model.kind === "corvane-cloud" ? { ...model, ready: false } : model,
          );
          const agent = models.find((model) => model.capability === "agent");
          return {
            modelSettings: { ...state.modelSettings, models, cloudAuthenticated: false, ready: agent?.ready ?? false },
            cloudBalanceBlocked: false,
            message: catalogueMessage("message.cloudAuthorizationRequired", undefined, true),
          };
        });
      } else if (!quiet) {
        set({ message: failureMessage(error) });
      }
    }
  }

  async openCreditsPage(): Promise<void> {
    try {
      await openUrl(await invoke<string>("get_cloud_credits_url"));
    } catch (error) {
      this.store.set({ message: failureMessage(error) });
    }
  }

  /** A link of an answer goes to the shell's URL opener; a failure is ignored. */
  openLink(url: string): void {
    openUrl(url).catch(() => {});
  }

  // Sign-in and the security notice.

  async beginSignIn(): Promise<void> {
    const { set } = this.store;
    set({ signingIn: true });
    try {
      const url = await invoke<string>("begin_login");
      await openUrl(url);
      set({ modelSetupOpen: false });
    } catch (error) {
      set({ message: failureMessage(error) });
    }
    set({ signingIn: false });
  }

  async changeWorkspaceAccess(enabled: boolean): Promise<boolean> {
    const { set } = this.store;
    try {
      const access = await invoke<WorkspaceAccessState>("set_workspace_access", { enabled });
      set({ workspaceAccessEnabled: access.enabled, workspaceNoticeShown: access.noticeShown });
      return true;
    } catch (error) {
      set({ message: failureMessage(error) });
      return false;
    }
  }

  async answerSecurityNotice(enabled: boolean): Promise<void> {
    if (await this.changeWorkspaceAccess(enabled)) this.store.set({ securityNoticeOpen: false });
  }

  // Version and updates.

  readVersion(): void {
    if (!hasBridge()) return;
    appVersion().then((versionText) => this.store.set({ versionText }), () => {});
  }

  async runUpdateCheck(manual: boolean): Promise<void> {
    const { set } = this.store;
    if (!hasBridge()) {
      if (manual) set({ updateFeedback: "settings.update.unavailable" });
      return;
    }
    if (manual) set({ updateChecking: true, updateFeedback: "" });
    try {
      const update = await invoke<DesktopUpdate | null>("check_for_update");
      if (update) set({ updateError: "", updateFeedback: "", availableUpdate: update });
      else if (manual) set({ updateFeedback: "settings.update.upToDate" });
    } catch {
      if (manual) set({ updateFeedback: "settings.update.unavailable" });
    }
    if (manual) set({ updateChecking: false });
  }

  async runUpdateInstall(): Promise<void> {
    const { set } = this.store;
    set({ updateInstalling: true, updateError: "" });
    try {
      await invoke("install_update");
    } catch (error) {
      set({ updateError: updateErrorMessage(error, this.translate()), updateInstalling: false });
    }
  }

  dismissUpdate(): void {
    if (!this.store.get().updateInstalling) this.store.set({ availableUpdate: null });
  }

  openDownloadPage(): void {
    openUrl(downloadPageUrl).catch((error: unknown) => this.store.set({ message: failureMessage(error) }));
  }

  // Keyboard.

  onKeyDown = (event: KeyboardEvent): void => {
    const { get, set } = this.store;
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

/** Ends a subscription on a 0 ms timer, trying again 16 ms after a failure, three attempts at most. */
export function unlistenWithRetry(unlisten: Unlisten, attempt = 1): void {
  setTimeout(
    () => {
      unlisten().catch(() => {
        if (attempt < 3) unlistenWithRetry(unlisten, attempt + 1);
      });
    },
    attempt === 1 ? 0 : 16,
  );
}

// The conversation's operations on the page state: the model picker, the draft, the agent session
// (prepared while the user types), sending a turn, stopping it, and the agent's events.
import { openUrl } from "../core";
import { catalogueMessage, failureMessage, isCreditsError, shownMessage } from "../errors";
import type { LanguageCode } from "../i18n";
import { keptPickerKey, pickerOptions, storedPickerValue, type ModelPickerOption } from "../picker";
import type { AgentWorkspaceChange } from "../records";
import type { ReviewOperations } from "../review/operations";
import type { CloudAndUpdates } from "../shell/cloud";
import type { ShellContext } from "../shell/context";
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
  type AgentEvent,
  type ConversationTurn,
} from "./agent";
import type { TurnEditor } from "./turns";

/** What the conversation uses of the other parts of the page. */
export interface ConversationDeps {
  /** The page's language, for the picker's labels. */
  language: () => LanguageCode;
  turns: TurnEditor;
  review: Pick<ReviewOperations, "buildReview">;
  cloud: Pick<CloudAndUpdates, "markCreditsBlocked" | "refreshCloudCatalog">;
}

function newId(): string {
  return crypto.randomUUID();
}

export class ConversationOperations {
  /** Streamed text, added to the running turn a frame at a time. */
  readonly deltas: TextDeltaBuffer;

  constructor(
    private readonly context: ShellContext,
    private readonly parts: ConversationDeps,
  ) {
    this.deltas = new TextDeltaBuffer((owner, text) =>
      parts.turns.update(owner, (turn) => (turn.state === "running" ? { ...turn, response: turn.response + text } : turn)),
    );
  }

  // The model picker.

  pickerOptions(): ModelPickerOption[] {
    const state = this.context.store.get();
    return pickerOptions(state.cloudCatalog, state.modelSettings, state.cloudBalanceBlocked, this.parts.language());
  }

  pickerChoice(): ModelPickerOption | undefined {
    const { pickerKey } = this.context.store.get();
    return this.pickerOptions().find((option) => option.key === pickerKey);
  }

  /** Keeps a usable picker choice after the options or the catalog changed. */
  keepPickerChoice(): void {
    const { get, set, refs } = this.context.store;
    const options = this.pickerOptions();
    if (options.length === 0) return;
    const preferences = get().cloudCatalog?.preferences ?? null;
    const key = keptPickerKey(options, get().pickerKey, preferences, refs.previousCloudPreferences);
    refs.previousCloudPreferences = preferences;
    set({ pickerKey: key });
  }

  /** Stores a configured choice; a cloud choice removes the stored value. */
  storePickerChoice(): void {
    const { pickerKey, pickerRestored } = this.context.store.get();
    if (!pickerRestored || pickerKey === "") return;
    this.context.invoke("set_selected_model", { value: storedPickerValue(pickerKey) }).catch(() => {});
  }

  // The composer.

  canSend(): boolean {
    const state = this.context.store.get();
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

  setDraft(draft: string): void {
    this.context.store.set({ draft });
    if (draft.trim() !== "") void this.prepareAgentSession();
  }

  /** Starts a session while the user types; none when no session may be prepared now. */
  prepareAgentSession(): Promise<boolean> | undefined {
    const { get, set, refs } = this.context.store;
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
    const prepare = this.context.invoke("prepare_agent", { runId }).then(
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
    const { get, set, refs } = this.context.store;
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
    this.parts.turns.releaseDropped(state.turns);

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
        await this.context.invoke("follow_up_agent", { prompt });
      } else {
        const runId = newId();
        refs.runId = runId;
        refs.lastSequence = 0;
        await this.context.invoke("start_agent", { prompt, runId });
        if (refs.taskEpoch !== epoch) return;
        set({ agentSessionReady: true });
      }
      if (refs.taskEpoch !== epoch) return;
      if (refs.stopRequested) await this.context.invoke("abort_agent");
    } catch (error) {
      if (refs.taskEpoch !== epoch) return;
      const credits = isCreditsError(error);
      if (credits) this.parts.cloud.markCreditsBlocked();
      refs.runId = "";
      refs.stopRequested = false;
      const mapped = this.context.mapError(error);
      set((now) => ({
        agentSessionReady: false,
        generating: false,
        stopping: false,
        status: now.pendingReviews.length > 0 ? "ReviewReady" : "Captured",
        message: failureMessage(error),
      }));
      this.parts.turns.update(turnId, (failed) => ({
        ...failed,
        state: "failed",
        tools: settleRunningTools(failed.tools, "failed"),
        error: mapped.text,
        errorInEnglish: mapped.english,
        diagnostic: extractDiagnostic(error, this.context.t),
        recovery: credits ? "top-up-cloud-balance" : null,
      }));
    }
  }

  async stopTurn(): Promise<void> {
    const { get, set, refs } = this.context.store;
    if (!get().generating || get().stopping) return;
    refs.stopRequested = true;
    set({ stopping: true });
    try {
      await this.context.invoke("abort_agent");
    } catch (error) {
      // Before the session is ready the send aborts again once its start has been answered.
      if (get().agentSessionReady) {
        refs.stopRequested = false;
        set({ stopping: false, message: failureMessage(error) });
      }
    }
  }

  /** A link of an answer goes to the shell's URL opener; a failure is ignored. */
  openLink(url: string): void {
    openUrl(url).catch(() => {});
  }

  // The agent's events.

  handleAgentEvent(event: AgentEvent): void {
    const { get, set, refs } = this.context.store;
    if (!event || !refs.runId || event.runId !== refs.runId) return;
    const sequence = Number(event.sequence);
    if (!(sequence > refs.lastSequence)) return;
    refs.lastSequence = sequence;
    const turnId = refs.currentTurnId;
    const { turns } = this.parts;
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
        turns.update(turnId, (turn) => (turn.state === "running" ? { ...turn, phase: event.phase ?? null } : turn));
        return;
      case "tool_update":
        turns.update(turnId, (turn) =>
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
        turns.update(turnId, (turn) => ({ ...turn, tools: [...turn.tools.slice(-(MAX_TOOLS - 1)), tool], phase: null }));
        return;
      }
      case "tool_end":
        turns.update(turnId, (turn) => ({ ...turn, tools: settleTool(turn.tools, event.toolCallId, event.isError === true) }));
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
        turns.update(turnId, (turn) => ({ ...turn, state: "cancelled", tools: settleRunningTools(turn.tools, "cancelled") }));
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
    const { get, set, refs } = this.context.store;
    refs.stopRequested = false;
    this.deltas.flush();
    if (responseFailed || /AGENT_PROCESS_EXITED/i.test(String(error))) {
      if (!responseFailed) refs.prepareError = null;
      refs.runId = "";
      set({ agentSessionReady: false });
    }
    const credits = isCreditsError(error);
    if (credits) this.parts.cloud.markCreditsBlocked();
    const message = error === null ? catalogueMessage("message.requestFailed", undefined, true) : failureMessage(error);
    const mapped = shownMessage(message, this.context.t);
    set((state) => ({
      generating: false,
      stopping: false,
      status: !responseFailed && state.pendingReviews.length > 0 ? "ReviewReady" : "Captured",
      message,
    }));
    const settings = get().modelSettings;
    if (!responseFailed && settings.cloudAvailable && settings.cloudAuthenticated) void this.parts.cloud.refreshCloudCatalog(true);
    this.parts.turns.update(refs.currentTurnId, (turn) => ({
      ...turn,
      state: "failed",
      tools: settleRunningTools(turn.tools, "failed"),
      error: mapped.text,
      errorInEnglish: mapped.english,
      diagnostic: extractDiagnostic(error, this.context.t),
      recovery: credits ? "top-up-cloud-balance" : null,
    }));
  }

  private async finishWithChanges(changes: AgentWorkspaceChange[]): Promise<void> {
    const { get, set, refs } = this.context.store;
    const epoch = refs.taskEpoch;
    const turnId = refs.currentTurnId;
    try {
      if (!(await this.parts.review.buildReview(changes))) return;
      const settings = get().modelSettings;
      if (settings.cloudAvailable && settings.cloudAuthenticated) void this.parts.cloud.refreshCloudCatalog(true);
    } catch (error) {
      if (refs.taskEpoch !== epoch) return;
      const mapped = this.context.mapError(error);
      set({ message: failureMessage(error), generating: false, stopping: false, status: "Captured" });
      this.parts.turns.update(turnId, (turn) => ({
        ...turn,
        state: "failed",
        tools: settleRunningTools(turn.tools, "failed"),
        error: mapped.text,
        errorInEnglish: mapped.english,
      }));
    }
  }
}

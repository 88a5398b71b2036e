// The review's operations on the page state: a change set turned into the current turn's results
// with word diffs and image previews, the choice of changes, Apply, undo, copying the result and
// the review copies of one side of a change.
import { settleRunningTools, type ImagePreviewPair, type ReviewEntry } from "../conversation/agent";
import type { TurnEditor } from "../conversation/turns";
import { catalogueMessage, failureMessage, outcomeMessage } from "../errors";
import type { AgentWorkspaceChange, ReviewAction, ReviewSource } from "../records";
import type { ShellContext } from "../shell/context";
import {
  MAX_PREVIEW_IMAGES,
  mapLimited,
  mergeApplyResult,
  mergeTurnResults,
  mergeUndoResult,
  PREVIEWS_IN_FLIGHT,
  reviewCopyErrorKey,
  togglePath,
  type PreviewBudget,
} from "./review";

export class ReviewOperations {
  constructor(
    private readonly context: ShellContext,
    private readonly previews: PreviewBudget,
    private readonly turns: TurnEditor,
  ) {}

  /** Entries for changes: text changes get their word diffs; `lenient` leaves a failed diff empty. */
  private async reviewEntries(changes: AgentWorkspaceChange[], lenient: boolean): Promise<ReviewEntry[]> {
    return Promise.all(
      changes.map(async (change) => {
        if (change.contentKind !== "text") return { change, diff: [] };
        try {
          const diff = await this.context.invoke("diff_agent_change", {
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
      const answer = await this.context.invoke("get_image_preview", { path, source });
      if (this.context.store.refs.taskEpoch !== epoch) return undefined;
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
    const { set, refs } = this.context.store;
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
    this.turns.update(turnId, (turn) => {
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
    // The end of the answer is said in one short sentence, never with the answer or its diffs.
    if (entries.length === 0) set({ message: catalogueMessage("message.noChangesNeeded") });
    else set({ announcement: catalogueMessage("conversation.answerReady", { count: entries.length }) });
    return true;
  }

  toggleSelectedPath(path: string): void {
    this.context.store.set((state) => ({ selectedPaths: togglePath(state.selectedPaths, path) }));
  }

  selectAllPaths(): void {
    this.context.store.set((state) => ({ selectedPaths: [...new Set(state.pendingReviews.map((entry) => entry.change.path))] }));
  }

  selectNoPaths(): void {
    this.context.store.set({ selectedPaths: [] });
  }

  toggleCollapsed(key: string): void {
    this.context.store.set((state) => ({ collapsedResults: togglePath(state.collapsedResults, key) }));
  }

  async applySelected(): Promise<void> {
    const { get, set, refs } = this.context.store;
    const state = get();
    if (refs.operationLock || state.generating || state.status !== "ReviewReady") return;
    refs.operationLock = true;
    const epoch = refs.taskEpoch;
    set({ status: "Applying", message: null });
    try {
      const answer = await this.context.invoke("apply_agent_changes", { paths: [...state.selectedPaths] });
      if (refs.taskEpoch !== epoch) return;
      const entries = await this.reviewEntries(answer.remainingChanges ?? [], true);
      if (refs.taskEpoch !== epoch) return;
      const merged = mergeApplyResult(undefined, answer, entries);
      set({ status: merged.status, pendingReviews: merged.pendingReviews, selectedPaths: merged.selectedPaths });
      this.turns.update(refs.currentTurnId, (turn) => ({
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
    const { get, set, refs } = this.context.store;
    const state = get();
    if (state.undoGroupId === null || state.generating || state.captureActive || refs.operationLock) return;
    refs.operationLock = true;
    const epoch = refs.taskEpoch;
    set({ undoing: true, message: null });
    try {
      const answer = await this.context.invoke("undo_last", { id: state.undoGroupId });
      const entries = await this.reviewEntries(answer.remainingChanges ?? [], true);
      if (refs.taskEpoch !== epoch) return;
      const merged = mergeUndoResult(undefined, answer, entries);
      set({ status: merged.status, pendingReviews: merged.pendingReviews, selectedPaths: merged.selectedPaths });
      this.turns.update(refs.currentTurnId, (turn) => ({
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
    const { get, set, refs } = this.context.store;
    if (refs.operationLock || get().generating) return;
    refs.operationLock = true;
    set({ copying: true });
    try {
      await this.context.invoke("copy_agent_result");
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
    const { get, set, refs } = this.context.store;
    const state = get();
    if (refs.operationLock || state.generating || state.captureActive) return;
    refs.operationLock = true;
    set({ exporting: true, message: null });
    const epoch = refs.taskEpoch;
    try {
      const answer = await this.context.invoke("export_review_copy", {
        path: change.path,
        source,
        action,
        expectedHash: source === "original" ? change.originalHash : change.proposedHash,
        // The save dialog's title, in the page's language.
        ...(action === "save" ? { title: this.context.t("review.saveTitle") } : {}),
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
}

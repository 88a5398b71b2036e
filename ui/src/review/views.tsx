import { Check, Copy, Download, ExternalLink, FileText, FolderTree, Image, LoaderCircle, Minimize2, RotateCcw } from "lucide-react";
import type { ConversationTurn, ImagePreviewPair, ReviewEntry } from "../conversation/agent";
import { formatBytes } from "../format";
import type { MessageKey, Translate } from "../i18n";
import type { AgentWorkspaceChange, DiffSpan } from "../records";
import type { ShellController } from "../shell/controller";
import { statusLabel } from "../shell/derived";
import type { ShellState } from "../shell/state";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { changesWhiteSpaceOnly, diffChunks, fileNameOf, isOpenable, type DiffChunk } from "./review";
import type { ReviewAction, ReviewSource } from "../records";

// A line of the diff is 12 px type at a line height of 1.75; a monospace character is about 0.6 em.
const diffLineHeight = 21;
const diffCharWidth = 7.2;
const diffPadding = 36;

const firstChunk: ReadonlySet<number> = new Set([0]);

/** The nearest ancestor that scrolls vertically, or null for the window. */
function scrollingAncestor(element: Element): Element | null {
  for (let up = element.parentElement; up !== null; up = up.parentElement) {
    const overflow = getComputedStyle(up).overflowY;
    if (overflow === "auto" || overflow === "scroll") return up;
  }
  return null;
}

/** The guessed height of a chunk not yet drawn, at `columns` characters a line. */
function guessedHeight(chunk: DiffChunk, columns: number): number {
  const lengths = chunk.lineLengths;
  // A line break that ends the chunk starts no line of its own.
  const lines = lengths.length > 1 && lengths[lengths.length - 1] === 0 ? lengths.length - 1 : lengths.length;
  let rows = 0;
  for (let line = 0; line < lines; line++) rows += Math.max(1, Math.ceil(lengths[line] / columns));
  return rows * diffLineHeight;
}

interface DiffChunkProps {
  chunk: DiffChunk;
  index: number;
  height: number;
  drawn: boolean;
}

const DiffChunkView = memo(function DiffChunkView({ chunk, index, height, drawn }: DiffChunkProps) {
  if (!drawn) return <span className="diff-chunk" data-chunk={index} data-drawn="false" style={{ height }} />;
  return (
    <span className="diff-chunk" data-chunk={index} data-drawn="true" style={{ containIntrinsicBlockSize: `auto ${height}px` }}>
      {chunk.runs.map((run, index) => {
        // Inserted and deleted runs are told apart without colour: their elements, and the words
        // the style sheet has said round them (the figure's spoken marks).
        const Run = run.kind === "insert" ? "ins" : run.kind === "delete" ? "del" : "span";
        return (
          <Run key={index} data-kind={run.kind}>
            {run.pieces.map((piece, at) =>
              piece.mark ? (
                <span key={at} className="diff-whitespace" aria-hidden="true">
                  {piece.text}
                </span>
              ) : (
                piece.text
              ),
            )}
          </Run>
        );
      })}
    </span>
  );
});

/**
 * The words a screen reader says round each inserted and deleted run, in the page's language, as
 * custom properties for the style sheet's generated content: said, never drawn, copied or counted
 * in the diff's text.
 */
function spokenMarks(t: Translate): CSSProperties {
  const marks: Record<string, MessageKey> = {
    "--diff-insert-start": "conversation.insertStart",
    "--diff-insert-end": "conversation.insertEnd",
    "--diff-delete-start": "conversation.deleteStart",
    "--diff-delete-end": "conversation.deleteEnd",
  };
  return Object.fromEntries(Object.entries(marks).map(([name, key]) => [name, JSON.stringify(` ${t(key)} `)]));
}

/**
 * The diff in chunks: the first is drawn at once, the others when they come near the view, and a
 * drawn chunk out of view is not laid out (content-visibility) until it comes back.
 */
export function DiffView({ spans, t }: { spans: DiffSpan[]; t: Translate }) {
  const chunks = useMemo(() => diffChunks(spans), [spans]);
  const whiteSpaceOnly = useMemo(() => changesWhiteSpaceOnly(spans), [spans]);
  // The chunks drawn so far, of these chunks: a new diff starts again from the first.
  const [drawnOf, setDrawnOf] = useState(() => ({ chunks, drawn: new Set([0]) }));
  const drawn = drawnOf.chunks === chunks ? drawnOf.drawn : firstChunk;
  const [columns, setColumns] = useState(80);
  const block = useRef<HTMLPreElement>(null);

  useLayoutEffect(() => {
    const pre = block.current;
    if (pre === null) return;
    const measure = () => setColumns(Math.max(1, Math.floor((pre.clientWidth - diffPadding) / diffCharWidth)));
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const resized = new ResizeObserver(measure);
    resized.observe(pre);
    return () => resized.disconnect();
  }, []);

  useEffect(() => {
    const pre = block.current;
    if (pre === null || chunks.length <= 1) return;
    // Without an observer (an engine that lacks one) everything is drawn.
    if (typeof IntersectionObserver === "undefined") {
      setDrawnOf({ chunks, drawn: new Set(chunks.keys()) });
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        const shown = entries.filter((entry) => entry.isIntersecting).map((entry) => Number((entry.target as HTMLElement).dataset.chunk));
        if (shown.length === 0) return;
        for (const entry of entries) if (entry.isIntersecting) observer.unobserve(entry.target);
        setDrawnOf((before) => ({ chunks, drawn: new Set([...(before.chunks === chunks ? before.drawn : firstChunk), ...shown]) }));
      },
      { root: scrollingAncestor(pre), rootMargin: "1200px 0px" },
    );
    for (const element of pre.querySelectorAll<HTMLElement>('.diff-chunk[data-drawn="false"]')) observer.observe(element);
    return () => observer.disconnect();
  }, [chunks, drawn]);

  return (
    <>
      {whiteSpaceOnly && <p className="diff-note">{t("conversation.whitespaceOnly")}</p>}
      {/* A preformatted block cannot carry a name; the figure round it can. */}
      <figure className="diff-figure" aria-label={t("conversation.textChanges")} style={spokenMarks(t)}>
        <pre className="diff" ref={block}>
          {chunks.map((chunk, index) => (
            <DiffChunkView key={index} index={index} chunk={chunk} height={guessedHeight(chunk, columns)} drawn={drawn.has(index)} />
          ))}
        </pre>
      </figure>
    </>
  );
}

interface ReviewCopyActionsProps {
  change: AgentWorkspaceChange;
  disabled: boolean;
  originalAvailable: boolean;
  onExport: (source: ReviewSource, action: ReviewAction) => void;
  t: Translate;
}

export function ReviewCopyActions({ change, disabled, originalAvailable, onExport, t }: ReviewCopyActionsProps) {
  if (change.kind === "deleted" && !originalAvailable) return null;
  const openable = isOpenable(change.path);
  const openOriginal = openable && originalAvailable && Boolean(change.originalHash) && change.kind !== "created";
  const openResult = openable && change.kind !== "deleted";
  // While busy the buttons refuse a press but keep the focus, which a disabled button drops to
  // the page's body while the copy is saved.
  const busy = disabled || undefined;
  const onPress = (source: ReviewSource, action: ReviewAction) => {
    if (!disabled) onExport(source, action);
  };
  return (
    <div className="review-copy-actions">
      <div>
        {openOriginal && (
          <button
            type="button"
            className="secondary"
            aria-disabled={busy}
            aria-label={`${t("review.openOriginal")}: ${change.path}`}
            onClick={() => onPress("original", "open")}
          >
            <ExternalLink size={13} aria-hidden="true" />
            {t("review.openOriginal")}
          </button>
        )}
        {openResult && (
          <button
            type="button"
            className="secondary"
            aria-disabled={busy}
            aria-label={`${t("review.openResult")}: ${change.path}`}
            onClick={() => onPress("proposed", "open")}
          >
            <ExternalLink size={13} aria-hidden="true" />
            {t("review.openResult")}
          </button>
        )}
        <button
          type="button"
          className="secondary"
          aria-disabled={busy}
          aria-label={`${t("review.saveCopy")}: ${change.path}`}
          onClick={() => onPress(change.kind === "deleted" ? "original" : "proposed", "save")}
        >
          <Download size={13} aria-hidden="true" />
          {t("review.saveCopy")}
        </button>
      </div>
      <small>{t("review.copyHint")}</small>
    </div>
  );
}

interface ResultListProps {
  turn: ConversationTurn;
  last: boolean;
  state: ShellState;
  controller: ShellController;
  t: Translate;
}

const changeKinds: Record<string, string> = {
  created: "change.created",
  modified: "change.modified",
  deleted: "change.deleted",
};

function kindText(kind: string, applied: boolean, t: Translate): string {
  if (applied) return t(statusLabel("Applied")!);
  return Object.prototype.hasOwnProperty.call(changeKinds, kind) ? t(changeKinds[kind]) : kind;
}

/** The results block of one turn. */
export function ResultList({ turn, last, state, controller, t }: ResultListProps) {
  const applied = turn.appliedPaths ?? [];
  const appliedSet = new Set(applied);
  const selecting = last && state.status === "ReviewReady" && state.capture?.captureKind !== "selection";
  let summary: string;
  if (applied.length > 0) {
    const open = turn.results.filter((entry) => !appliedSet.has(entry.change.path)).length;
    summary = open > 0 ? t("conversation.remaining", { count: open }) : t(statusLabel("Applied")!);
  } else {
    summary = t("conversation.resultsReady", { count: turn.results.length });
  }
  return (
    <section className="turn-results">
      <header className="turn-results-header">
        <div>
          <strong role="heading" aria-level={2}>
            {t("conversation.results")}
          </strong>
          <small>{summary}</small>
        </div>
        {selecting && (
          <div>
            <button type="button" onClick={() => controller.review.selectAllPaths()}>
              {t("common.selectAll")}
            </button>
            <button type="button" onClick={() => controller.review.selectNoPaths()}>
              {t("common.none")}
            </button>
          </div>
        )}
      </header>
      <div className="result-list">
        {turn.results.map((entry) => (
          <ResultCard
            key={entry.change.path}
            entry={entry}
            turn={turn}
            last={last}
            applied={appliedSet.has(entry.change.path)}
            selecting={selecting}
            state={state}
            controller={controller}
            t={t}
          />
        ))}
      </div>
      {last && <ResultFooter turn={turn} state={state} controller={controller} t={t} />}
    </section>
  );
}

interface ResultCardProps extends ResultListProps {
  entry: ReviewEntry;
  applied: boolean;
  selecting: boolean;
}

function ResultCard({ entry, turn, last, applied, selecting, state, controller, t }: ResultCardProps) {
  const { change } = entry;
  const key = `${turn.id}:${change.path}`;
  const collapsed = state.collapsedResults.includes(key);
  const selected = !last || applied || state.selectedPaths.includes(change.path);
  const name = fileNameOf(change.path);
  // A collapse or expand toggle pressed gives the focus to its counterpart, which takes its place.
  const toggle = useRef<HTMLButtonElement>(null);
  const toggled = useRef(false);
  useLayoutEffect(() => {
    if (!toggled.current) return;
    toggled.current = false;
    toggle.current?.focus();
  }, [collapsed]);
  const onToggle = () => {
    toggled.current = document.activeElement === toggle.current;
    controller.review.toggleCollapsed(key);
  };
  if (collapsed) {
    return (
      <article className="result-artifact" data-selected={String(selected)} data-collapsed="true">
        <header data-collapsed="true">
          <button
            ref={toggle}
            type="button"
            className="result-collapsed-trigger"
            aria-expanded="false"
            title={t("common.expand")}
            aria-label={`${t("common.expand")}: ${name}`}
            onClick={onToggle}
          >
            {name}
          </button>
        </header>
      </article>
    );
  }
  const busy =
    state.generating ||
    state.captureActive ||
    state.copying ||
    state.undoing ||
    state.exporting ||
    state.status === "Applying" ||
    state.status === "Generating";
  return (
    <article className="result-artifact" data-selected={String(selected)} data-collapsed="false">
      <header data-collapsed="false">
        <label>
          {selecting && !applied && (
            <input
              type="checkbox"
              checked={state.selectedPaths.includes(change.path)}
              aria-label={t("conversation.applyTo", { path: change.path })}
              onChange={() => controller.review.toggleSelectedPath(change.path)}
            />
          )}
          <span className="result-kind-icon" aria-hidden="true">
            {change.contentKind === "image" ? (
              <Image size={14} />
            ) : change.contentKind === "text" ? (
              <FileText size={14} />
            ) : (
              <FolderTree size={14} />
            )}
          </span>
          <code role="heading" aria-level={3}>
            {change.path}
          </code>
        </label>
        <small>{formatBytes(change.byteLength)}</small>
        <button
          ref={toggle}
          type="button"
          className="result-collapse-toggle"
          aria-expanded="true"
          aria-label={`${t("common.collapse")}: ${change.path}`}
          onClick={onToggle}
        >
          <Minimize2 size={13} aria-hidden="true" />
          {t("common.collapse")}
        </button>
        <span data-kind={change.kind}>{kindText(change.kind, applied, t)}</span>
      </header>
      <ResultBody entry={entry} previews={previewsOf(turn, change.path)} t={t} />
      {last && state.status !== "Undone" && change.contentKind !== "text" && (
        <ReviewCopyActions
          change={change}
          disabled={busy}
          originalAvailable={!applied}
          onExport={(source, action) => void controller.review.requestReviewCopy(change, source, action)}
          t={t}
        />
      )}
    </article>
  );
}

function previewsOf(turn: ConversationTurn, path: string): ImagePreviewPair {
  const previews = turn.imagePreviews ?? {};
  return Object.prototype.hasOwnProperty.call(previews, path) ? previews[path] : {};
}

function ResultBody({ entry, previews, t }: { entry: ReviewEntry; previews: ImagePreviewPair; t: Translate }) {
  const { change } = entry;
  if (change.contentKind === "text") return <DiffView spans={entry.diff} t={t} />;
  if (change.contentKind === "image") {
    if (!previews.original && !previews.proposed) {
      return (
        <div className="binary-review">
          <small>{t("conversation.imagePreviewUnavailable")}</small>
        </div>
      );
    }
    return (
      <div className="image-review-pair" data-expanded="true">
        {previews.original && (
          <figure>
            <img src={previews.original} alt={t("conversation.originalAlt", { path: change.path })} />
            <figcaption>{t("common.original")}</figcaption>
          </figure>
        )}
        {previews.proposed && (
          <figure>
            <img src={previews.proposed} alt={t("conversation.resultAlt", { path: change.path })} />
            <figcaption>{t("common.result")}</figcaption>
          </figure>
        )}
      </div>
    );
  }
  const title =
    change.kind === "created"
      ? t("conversation.newFileReady")
      : change.kind === "deleted"
        ? t("conversation.fileRemovalReady")
        : t("conversation.updatedFileReady");
  return (
    <div className="binary-review">
      <strong>{title}</strong>
      <small>{t("conversation.noInlinePreview")}</small>
    </div>
  );
}

function ResultFooter({ turn, state, controller, t }: Omit<ResultListProps, "last">) {
  const { status, copying, exporting, undoing, generating } = state;
  const applying = status === "Applying";
  const selection = state.capture?.captureKind === "selection";
  // Copying keeps the focus on its button while it runs: it refuses a press instead of disabling.
  const copyBusy = applying || copying || exporting || generating;
  const footer = useRef<HTMLElement>(null);
  const applyButton = useRef<HTMLButtonElement>(null);
  const undoButton = useRef<HTMLButtonElement>(null);
  // Applying from the keyboard removes or disables the focused button: once it ends, the focus
  // goes to Undo, else back to Apply, else to the outcome message, unless the user moved it.
  const applyPressed = useRef(false);
  useLayoutEffect(() => {
    if (applying || !applyPressed.current) return;
    const active = document.activeElement;
    if (active !== null && active !== document.body && !footer.current?.contains(active)) {
      applyPressed.current = false;
      return;
    }
    const next =
      [undoButton.current, applyButton.current].find((button) => button && !button.disabled) ??
      document.querySelector<HTMLElement>(".chat-dock .inline-message");
    // The outcome may take one more change of the page to show; until then this waits.
    if (!next) return;
    applyPressed.current = false;
    next.focus();
  });
  let line;
  if (status === "Applied" || status === "ClipboardOnly") {
    line = (
      <>
        <Check size={13} aria-hidden="true" />
        {t(statusLabel(status)!)}
      </>
    );
  } else if (status === "Undone") {
    line = (
      <>
        <RotateCcw size={13} aria-hidden="true" />
        {t("status.restored")}
      </>
    );
  } else if ((turn.appliedPaths ?? []).length > 0) {
    line = t("conversation.remaining", { count: state.pendingReviews.length });
  } else {
    line = t("conversation.originalsUntouched");
  }
  return (
    <footer className="turn-results-actions" ref={footer}>
      {/* Not a live region: the outcome is said once, by the inline message. */}
      <span>{line}</span>
      <div>
        {selection && (
          <button
            type="button"
            className="secondary"
            aria-disabled={copyBusy || undefined}
            onClick={() => {
              if (!copyBusy) void controller.review.copyResult();
            }}
          >
            {copying ? <LoaderCircle size={14} className="spin" aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {t("conversation.copyResult")}
          </button>
        )}
        {(status === "ReviewReady" || applying) && (
          <button
            ref={applyButton}
            type="button"
            className="primary apply"
            disabled={state.selectedPaths.length === 0 || applying || copying || exporting}
            onClick={() => {
              applyPressed.current = document.activeElement === applyButton.current;
              void controller.review.applySelected();
            }}
          >
            {applying ? <LoaderCircle size={14} className="spin" aria-hidden="true" /> : <Check size={14} aria-hidden="true" />}
            {selection ? t("conversation.replaceSelection") : t("conversation.saveSelected")}
          </button>
        )}
        {state.undoAvailable && state.undoGroupId !== null && (
          <button
            ref={undoButton}
            type="button"
            className="secondary"
            disabled={undoing || applying || copying || exporting || generating}
            onClick={() => {
              // Undo takes the result back: the next step is a new instruction.
              void controller.review.undoLastApply();
              controller.capture.focusComposerNow();
            }}
          >
            <RotateCcw size={14} aria-hidden="true" />
            {t("common.undo")}
          </button>
        )}
      </div>
    </footer>
  );
}

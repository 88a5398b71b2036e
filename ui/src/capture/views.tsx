import { ChevronDown, Clipboard, FileText, FolderTree, Image, LoaderCircle, RefreshCw } from "lucide-react";
import { useEffect, useId, useRef } from "react";
import { formatBytes } from "../format";
import type { Translate } from "../i18n";
import type { CaptureProgress } from "../records";
import type { ShellController } from "../shell/controller";
import { modalLayers, showModalInPlace } from "../shell/modal";
import type { ShellState } from "../shell/state";
import {
  CAPTURE_DIALOG_DELAY_MS,
  captureButtonLabel,
  headerItemCount,
  headerPaths,
  headerTitle,
  isActivePhase,
  listedPathLimit,
  phaseLabel,
  sourceKind,
} from "./capture";

export interface CaptureDialogProps {
  progress: CaptureProgress | null;
  cancelling: boolean;
  onCancel: () => void;
  formatBytes: (bytes: number) => string;
  t: Translate;
}

/** Whether a capture may still be cancelled from its dialog. */
export function cancelAllowed(progress: CaptureProgress | null, cancelling: boolean): boolean {
  return (
    progress !== null &&
    isActivePhase(progress) &&
    !cancelling &&
    progress.phase !== "installing" &&
    progress.phase !== "cleaning"
  );
}

/** The modal import dialog, shown when a capture lasts longer than half a second. */
export function CaptureDialog({ progress, cancelling, onCancel, formatBytes: bytes, t }: CaptureDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const hintId = useId();
  const active = progress !== null && isActivePhase(progress);
  const captureId = active ? progress.captureId : null;
  const allowed = cancelAllowed(progress, cancelling);
  // The latest values for the dialog's own listeners, which live as long as the element.
  const latest = useRef({ active, allowed, onCancel });
  latest.current = { active, allowed, onCancel };
  // Whether the page wants the dialog open; a close it did not ask for is undone.
  const wanted = useRef(false);

  useEffect(() => {
    if (captureId === null) return;
    const timer = setTimeout(() => {
      const element = dialog.current;
      if (element && element.isConnected && !element.open) {
        wanted.current = true;
        showModalInPlace(element);
      }
    }, CAPTURE_DIALOG_DELAY_MS);
    return () => {
      clearTimeout(timer);
      wanted.current = false;
      if (dialog.current?.open) dialog.current.close();
    };
  }, [captureId]);

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    // Escape never closes the dialog itself: it is the dialog's cancel while cancelling is allowed.
    const onCancelEvent = (event: Event) => {
      event.preventDefault();
      if (latest.current.allowed) latest.current.onCancel();
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onCancelEvent(event);
      // Its one button is the only stop: Tab never leaves the dialog for what lies around the page.
      if (event.key === "Tab") {
        event.preventDefault();
        element.querySelector<HTMLElement>(".capture-dialog-actions button")?.focus();
      }
    };
    const onClose = () => {
      if (wanted.current && latest.current.active && element.isConnected && !element.open) showModalInPlace(element);
    };
    element.addEventListener("cancel", onCancelEvent);
    element.addEventListener("keydown", onKeyDown);
    element.addEventListener("close", onClose);
    return () => {
      element.removeEventListener("cancel", onCancelEvent);
      element.removeEventListener("keydown", onKeyDown);
      element.removeEventListener("close", onClose);
    };
  }, []);

  const status = cancelling ? t("capture.cancelling") : active ? phaseLabel(progress.phase, t) : "";
  return (
    <dialog
      ref={dialog}
      className="capture-dialog"
      data-layer={modalLayers.capture}
      aria-labelledby={titleId}
      aria-describedby={hintId}
    >
      <div className="capture-dialog-heading">
        <span className="capture-dialog-icon" aria-hidden="true">
          <LoaderCircle size={20} className="spin" />
        </span>
        <h2 id={titleId}>{t("capture.dialogTitle")}</h2>
      </div>
      {progress && (
        <div className="capture-dialog-progress">
          <span role="status">{status}</span>
          <progress
            max={progress.totalFiles ? progress.totalFiles : 1}
            value={progress.totalFiles === null ? undefined : progress.completedFiles}
            aria-label={t("capture.copying")}
          />
          <small>
            {progress.totalFiles === null
              ? t("capture.found", {
                  files: progress.discoveredFiles,
                  directories: progress.discoveredDirectories,
                  bytes: bytes(progress.totalBytes),
                })
              : t("capture.copied", {
                  done: progress.completedFiles,
                  total: progress.totalFiles,
                  bytes: bytes(progress.completedBytes),
                  totalBytes: bytes(progress.totalBytes),
                })}
          </small>
          <code title={progress.currentPath}>{progress.currentPath === "" ? "\u00a0" : progress.currentPath}</code>
        </div>
      )}
      <p id={hintId} className="capture-dialog-hint">
        {t("capture.keepPrevious")}
      </p>
      <footer className="capture-dialog-actions">
        {/* Refuses a press while cancelling is not allowed, but keeps the focus. */}
        <button
          type="button"
          className="secondary"
          aria-disabled={!allowed || undefined}
          onClick={() => {
            if (allowed) onCancel();
          }}
        >
          {cancelling ? t("capture.cancelling") : t("capture.cancel")}
        </button>
      </footer>
    </dialog>
  );
}

interface ViewProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
}

const sourceIcons = { image: Image, files: FolderTree, clipboard: Clipboard };

export function TaskHeader({ state, controller, t }: ViewProps) {
  const { capture, detailsOpen, captureActive } = state;
  const listId = useId();
  const toggle = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLElement>(null);
  const title = headerTitle(capture, captureActive, t);
  const hint = t("clipboard.copyFirst");

  // The open path list closes on Escape (the focus goes back to its toggle) and on a press
  // anywhere outside the toggle and the list.
  useEffect(() => {
    if (!detailsOpen) return;
    const close = () => controller.store.set({ detailsOpen: false });
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      close();
      toggle.current?.focus();
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (toggle.current?.contains(target) || list.current?.contains(target))) return;
      close();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [detailsOpen, controller]);

  const SourceIcon = sourceIcons[sourceKind(capture)];
  const label = captureButtonLabel(state, t);
  const paths = capture ? headerPaths(capture) : [];
  const busy =
    state.generating || captureActive || state.status === "Applying" || state.copying || state.exporting || state.undoing;
  return (
    <header className="source">
      <section className="source-row">
        <span className="desktop-brand">
          <strong>Corvane</strong>
        </span>
        <span className="source-divider" aria-hidden="true" />
        <span className="source-type" aria-hidden="true">
          <SourceIcon size={16} />
        </span>
        <div className="source-copy">
          <strong>{title}</strong>
          {capture ? (
            <button
              ref={toggle}
              type="button"
              className="paste-summary"
              aria-expanded={detailsOpen}
              aria-controls={listId}
              onClick={() => controller.store.set({ detailsOpen: !detailsOpen })}
            >
              <span>{t("clipboard.summary", { count: headerItemCount(capture) })}</span>
              <span className="paste-summary-meta">{formatBytes(capture.byteLength)}</span>
              <ChevronDown size={12} aria-hidden="true" className={detailsOpen ? "open" : undefined} />
            </button>
          ) : (
            // Without a task the title may already be this sentence; it is said once.
            title !== hint && <small>{hint}</small>
          )}
          {/* Hangs below the text block, at its left edge. */}
          {capture && detailsOpen && (
            // Focusable, so that the keyboard scrolls a long list too.
            <section ref={list} className="paste-files" id={listId} aria-label={t("clipboard.contents")} tabIndex={0}>
              <ul>
                {paths.length > 0 ? (
                  paths.slice(0, listedPathLimit).map((path) => (
                    <li key={path}>
                      <FileText size={12} aria-hidden="true" />
                      <code>{path}</code>
                    </li>
                  ))
                ) : (
                  <li>
                    <Clipboard size={12} aria-hidden="true" />
                    <code>{t("clipboard.copiedText")}</code>
                  </li>
                )}
              </ul>
              {paths.length > listedPathLimit && (
                <small className="paste-files-more">{t("clipboard.more", { count: paths.length - listedPathLimit })}</small>
              )}
            </section>
          )}
        </div>
        {/* While busy it refuses a press but keeps the focus until the import dialog takes it. */}
        <button
          type="button"
          className="source-sync"
          title={label}
          aria-disabled={busy || undefined}
          onClick={() => {
            if (!busy) controller.capture.pressCaptureButton();
          }}
        >
          {captureActive ? <LoaderCircle size={14} className="spin" aria-hidden="true" /> : <RefreshCw size={14} aria-hidden="true" />}
          {label}
        </button>
      </section>
    </header>
  );
}

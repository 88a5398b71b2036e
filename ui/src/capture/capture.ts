// The capture flow's rules and the task header's derived texts.
import type { Translate } from "../i18n";
import type { CaptureProgress, CaptureResult } from "../records";

const finalPhases = new Set(["completed", "cancelled", "failed"]);

export function isActivePhase(report: CaptureProgress): boolean {
  return !finalPhases.has(report.phase);
}

/** Whether a report is newer than the last accepted one, by capture id and then sequence. */
export function isNewerProgress(last: CaptureProgress | null, next: CaptureProgress): boolean {
  if (!last) return true;
  if (Number(last.captureId) === Number(next.captureId)) return Number(next.sequence) > Number(last.sequence);
  return Number(next.captureId) > Number(last.captureId);
}

export const PROGRESS_POLL_MS = 750;
export const CAPTURE_DIALOG_DELAY_MS = 500;
/** The expanded header lists at most this many paths. */
export const listedPathLimit = 200;

const namedItems = /^(\d+) items · (.+)$/;
const isolatedSuffix = " · isolated Agent sandbox";

/** The core's two file-capture display names in the page's language; any other name unchanged. */
export function localizeDisplayName(name: string, t: Translate): string {
  const items = namedItems.exec(name);
  if (items) return t("clipboard.namedItems", { count: Number(items[1]), name: items[2] });
  if (name.endsWith(isolatedSuffix) && name.length > isolatedSuffix.length) {
    return t("clipboard.isolatedWorkspace", { name: name.slice(0, -isolatedSuffix.length) });
  }
  return name;
}

export function headerTitle(capture: CaptureResult | null, captureActive: boolean, t: Translate): string {
  if (capture) {
    if (capture.primaryContentKind === "image" && capture.primaryPath) {
      const parts = capture.primaryPath.split("/");
      return parts[parts.length - 1];
    }
    if (capture.captureKind === "selection") return t("clipboard.copiedText");
    if (capture.displayName) return localizeDisplayName(capture.displayName, t);
  }
  return captureActive ? t("clipboard.reading") : t("clipboard.copyFirst");
}

export function headerItemCount(capture: CaptureResult): number {
  if (capture.captureKind === "selection") return 1;
  if (capture.filePaths) return capture.filePaths.length;
  if (capture.selectedPaths) return capture.selectedPaths.length;
  return 0;
}

export function headerPaths(capture: CaptureResult): string[] {
  if (capture.captureKind !== "files") return [];
  if (capture.filePaths && capture.filePaths.length > 0) return capture.filePaths;
  return capture.selectedPaths ?? [];
}

export type SourceKind = "image" | "files" | "clipboard";

export function sourceKind(capture: CaptureResult | null): SourceKind {
  if (capture?.primaryContentKind === "image") return "image";
  if (capture?.captureKind === "files") return "files";
  return "clipboard";
}

/** The label of a capture phase, or none for a phase without one. */
export function phaseLabel(phase: string, t: Translate): string {
  return t(`capture.${phase}`);
}

export function captureButtonLabel(
  state: { captureActive: boolean; captureProgress: CaptureProgress | null; turns: readonly unknown[] },
  t: Translate,
): string {
  if (state.captureActive) {
    const report = state.captureProgress;
    return report && isActivePhase(report) ? phaseLabel(report.phase, t) : t("clipboard.reading");
  }
  return state.turns.length > 0 ? t("common.newTask") : t("tray.capture");
}

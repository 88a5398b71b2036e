// Turns the core's failure texts (and a few English result sentences) into the text shown.
import type { Params, Translate } from "./i18n";
import {
  appliedChangesLead,
  appliedChangesTail,
  appliedToLead,
  imageModelReadyTail,
  inputLimitPart,
  modelReadyTail,
  modelRefusals,
  pathMissingTail,
  rootLimitPart,
} from "./coreTexts";
import { keyMissingFor, type FieldRef } from "./models";

/** The text form of any failure: a text unchanged, an error object as "Name: message". */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  if (error && typeof error === "object" && "message" in error) {
    const name = "name" in error && typeof error.name === "string" ? error.name : "Error";
    return `${name}: ${String(error.message)}`;
  }
  return String(error);
}

export const exactCodes: Record<string, string> = {
  CAPTURE_CANCELLED: "capture.cancelled",
  CAPTURE_BUSY: "capture.busy",
  CAPTURE_DEPTH_LIMIT: "capture.depthLimit",
  CAPTURE_ENTRY_LIMIT: "capture.entryLimit",
};

const rewrites: Array<[string, string]> = [
  ["Ostra Agent", "Corvane"],
  ["Agent sandbox", "secure workspace"],
  ["Agent workspace", "workspace"],
  ["Agent files", "files"],
];

export const fixedSentences: Record<string, string> = {
  "Accessibility permission is off. The result is on the clipboard for manual paste.": "message.accessibilityClipboard",
  "The original app, window, or selection could not be verified. The result is on the clipboard.":
    "message.verificationClipboard",
  "The original file was restored.": "message.originalFileRestored",
  "Corvane was reinstalled or removed while it was running. Quit Corvane and start it again.": "message.removedWhileRunning",
  "The original text is on the clipboard. Paste it to restore manually.": "message.originalTextClipboard",
};

const invokeMissing = /Cannot read properties of undefined[^\n]*invoke/i;
const macPermission = /Could not access HVF|com\.apple\.security\.hypervisor/i;
const runtimeMissing =
  /bundled Corvane QEMU runtime is missing|verified Corvane WSL runtime is missing|WSL runtime .*(?:manifest is invalid|failed checksum verification)|sandbox image .*(?:is missing from this build|failed architecture or checksum verification)|embedded Corvane runtime is missing from this build|bundled Corvane JavaScript runtime is missing/i;
const startupTimeout = /Guest Agent did not become ready|QMP channel did not become ready|sandbox VM exited during startup/i;
const startFailed =
  /SANDBOX_WINDOWS_START_FAILED|SANDBOX_WINDOWS_WSL_UNAVAILABLE|AGENT_RUNTIME_START_FAILED|Access is denied|operation did not complete successfully because the file contains a virus/i;
// "管道正在被关闭", escaped: the script stays 8-bit only without wide characters in it.
const processExited = /AGENT_PROCESS_EXITED|os error 232|pipe is being closed|\u7ba1\u9053\u6b63\u5728\u88ab\u5173\u95ed/i;
const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// The core writes "changes" for every number; "change" is taken as well.
const appliedChanges = new RegExp(
  `^${escaped(appliedChangesLead)}(\\d+)${escaped(appliedChangesTail).replace(" Agent changes ", " Agent changes? ")}$`,
);
const appliedTo = new RegExp(`^${escaped(appliedToLead)}(.+)$`);
const imageModelReady = new RegExp(`^(.+)${escaped(imageModelReadyTail)}$`);
const modelReady = new RegExp(`^(.+)${escaped(modelReadyTail)}$`);
const pathMissing = new RegExp(`^(.+)${escaped(pathMissingTail)}$`);
const refusalKeys = new Map(Object.entries(modelRefusals).map(([name, text]) => [text as string, `model.refusal.${name}`]));

export function isAuthRequired(error: unknown): boolean {
  return /\bAUTH_REQUIRED\b|Agent Provider authentication required|Invalid Agent Provider token|Invalid refresh token|Desktop authentication required/i.test(
    errorText(error),
  );
}

export function isCreditsError(error: unknown): boolean {
  return /\bINSUFFICIENT_CREDITS\b|Not enough credits for this Agent request|insufficient (?:Cloud )?(?:credits|balance)/i.test(
    errorText(error),
  );
}

/** A text to show: a catalogue text in the page's language, or the core's own English words. */
export interface ShownText {
  text: string;
  /** The core's text shown as it came (after the rewrite of internal names): English. */
  english: boolean;
}

/** The text shown for a failure, in the page's language: one ordered chain, the first step that matches gives it. */
export function translateError(error: unknown, t: Translate): string {
  return mapError(error, t).text;
}

/** As translateError, telling whether the text stayed the core's English. */
export function mapError(error: unknown, t: Translate): ShownText {
  const raw = errorText(error);
  const text = translatedStep(raw, t);
  if (text !== null) return { text, english: false };
  const missing = pathMissing.exec(raw);
  if (missing) return { text: t("capture.pathMissing", { path: missing[1] }), english: false };
  return { text: rewritten(raw), english: true };
}

const rewritten = (raw: string) => rewrites.reduce((current, [from, to]) => current.split(from).join(to), raw);

/** The catalogue text of the first step of the chain that knows the text, or null. */
function translatedStep(raw: string, t: Translate): string | null {
  if (Object.prototype.hasOwnProperty.call(exactCodes, raw)) return t(exactCodes[raw]);
  if (raw.includes(inputLimitPart)) return t("capture.inputLimit");
  if (raw.includes(rootLimitPart)) return t("capture.rootLimit");

  const text = rewritten(raw);
  if (isAuthRequired(text)) return t("message.cloudAuthorizationRequired");
  if (isCreditsError(text)) return t("message.cloudBalanceInsufficient");
  if (invokeMissing.test(text)) return t("message.invokeUnavailable");
  if (macPermission.test(text)) return t("message.sandboxMacPermission");
  if (runtimeMissing.test(text)) return t("message.sandboxRuntimeMissing");
  if (startupTimeout.test(text)) return t("message.sandboxStartupTimeout");
  if (startFailed.test(text)) return t("message.sandboxWindowsStartFailed");
  if (processExited.test(text)) return t("message.agentProcessExited");

  let match = appliedChanges.exec(text);
  if (match) return t("message.appliedChanges", { count: Number(match[1]) });
  match = appliedTo.exec(text);
  if (match) return t("message.appliedTo", { application: match[1] });
  match = imageModelReady.exec(text);
  if (match) return t("message.imageModelReady", { name: match[1] });
  match = modelReady.exec(text);
  if (match) return t("message.modelReady", { name: match[1] });
  if (Object.prototype.hasOwnProperty.call(fixedSentences, text)) return t(fixedSentences[text]);
  const refusal = refusalKeys.get(raw);
  if (refusal !== undefined) return t(refusal);
  const key = keyMissingFor(raw);
  if (key !== null) return t("model.refusal.keyMissing", { name: key });
  return null;
}

/** The catalogue key of the update dialog's reason for a failed install. */
export function updateErrorKey(error: unknown): string {
  const text = errorText(error);
  if (/signature verification failed|invalid signature|minisign/i.test(text)) return "settings.update.signatureFailed";
  if (/network|request|download|http status|timed out|time out|dns|connection|connect/i.test(text)) {
    return "settings.update.downloadFailed";
  }
  if (/permission denied|operation not permitted|read-only|access is denied/i.test(text)) {
    return "settings.update.permissionFailed";
  }
  return "settings.update.failed";
}

/**
 * The inline message as the page keeps it: where it came from, not its words, decides whether it
 * is shown as an error, and it is drawn in the language in effect whenever it is drawn. A catalogue
 * text keeps its key and arguments; a text of the core is kept as it came and goes through the
 * mapper when drawn.
 */
export type PageMessage =
  | { error: boolean; key: string; params?: Params }
  | { error: boolean; text: string; field?: FieldRef | null };

/**
 * A failure of a command, an event or a page check, shown through the mapper; `locate` names the
 * settings field the failure's text is about, when there is one.
 */
export function failureMessage(error: unknown, locate?: (text: string) => FieldRef | null): PageMessage {
  const text = errorText(error);
  const field = locate?.(text) ?? null;
  return field ? { error: true, text, field } : { error: true, text };
}

export function isPageMessage(value: unknown): value is PageMessage {
  return typeof value === "object" && value !== null && "error" in value && ("text" in value || "key" in value);
}

/** A page text of the catalogue; an error when `error` says so. */
export function catalogueMessage(key: string, params?: Params, error = false): PageMessage {
  return { error, key, params };
}

/** A successful command's own sentence (an apply's or undo's result, a model test's answer). */
export function outcomeMessage(text: string): PageMessage {
  return { error: false, text };
}

export function messageText(message: PageMessage, t: Translate): string {
  return shownMessage(message, t).text;
}

/** The message as drawn, telling whether it is the core's English words. */
export function shownMessage(message: PageMessage, t: Translate): ShownText {
  return "key" in message ? { text: t(message.key, message.params), english: false } : mapError(message.text, t);
}

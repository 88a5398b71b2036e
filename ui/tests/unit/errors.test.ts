import { describe, expect, it } from "vitest";
import {
  translateError,
  errorText,
  isAuthRequired,
  catalogueMessage,
  failureMessage,
  isCreditsError,
  mapError,
  messageText,
  shownMessage,
  outcomeMessage,
  updateErrorKey,
} from "../../src/errors";
import { languageEntry, translatorFor } from "../../src/i18n";

const en = translatorFor(languageEntry("en"));
const de = translatorFor(languageEntry("de"));

describe("translateError", () => {
  it.each([
    // Exact codes, only when the whole text is the code.
    ["CAPTURE_BUSY", en("capture.busy")],
    ["CAPTURE_CANCELLED", en("capture.cancelled")],
    ["CAPTURE_DEPTH_LIMIT", en("capture.depthLimit")],
    ["CAPTURE_ENTRY_LIMIT", en("capture.entryLimit")],
    ["CAPTURE_BUSY ", "CAPTURE_BUSY "],
    ["Error: CAPTURE_BUSY", "Error: CAPTURE_BUSY"],
    // Capture limits, matched before any rewrite.
    ["The selected Agent input exceeds 20,000 files or 1 GiB", en("capture.inputLimit")],
    ["Select between 1 and 100 files or directories", en("capture.rootLimit")],
    // Rewrites of the runtime's names, in order and case-sensitive.
    ["Ostra Agent stdin is unavailable", "Corvane stdin is unavailable"],
    ["There is no active Agent workspace", "There is no active workspace"],
    ["The Agent sandbox and the Agent files", "The secure workspace and the files"],
    ["ostra agent and agent workspace stay", "ostra agent and agent workspace stay"],
    // Cloud account and balance.
    ["AUTH_REQUIRED: The Corvane Cloud session expired. Reconnect your account in Settings.", en("message.cloudAuthorizationRequired")],
    ["upstream said: invalid refresh token", en("message.cloudAuthorizationRequired")],
    ["NOT_AUTH_REQUIRED_YET", "NOT_AUTH_REQUIRED_YET"],
    ["INSUFFICIENT_CREDITS", en("message.cloudBalanceInsufficient")],
    ["Insufficient Cloud balance for model", en("message.cloudBalanceInsufficient")],
    ["AUTH_REQUIRED: expired; AGENT_PROCESS_EXITED: gone", en("message.cloudAuthorizationRequired")],
    // A command called without the bridge.
    ["TypeError: Cannot read properties of undefined (reading 'invoke')", en("message.invokeUnavailable")],
    ["Cannot read properties of undefined (reading 'x')\ninvoke", "Cannot read properties of undefined (reading 'x')\ninvoke"],
    // The runtime and its system.
    ["could not access hvf: denied", en("message.sandboxMacPermission")],
    ["The embedded Ostra Agent runtime is missing from this build", en("message.sandboxRuntimeMissing")],
    ["The bundled Ostra Agent JavaScript runtime is missing", en("message.sandboxRuntimeMissing")],
    ["WSL runtime v2 manifest is invalid", en("message.sandboxRuntimeMissing")],
    // The installation went from under the running app: a restart mends it, not a reinstall.
    [
      "Corvane was reinstalled or removed while it was running. Quit Corvane and start it again.",
      en("message.removedWhileRunning"),
    ],
    ["QMP channel did not become ready", en("message.sandboxStartupTimeout")],
    ["AGENT_RUNTIME_START_FAILED: The embedded Corvane Agent runtime could not be started: x", en("message.sandboxWindowsStartFailed")],
    ["AGENT_PROCESS_EXITED: Corvane lost the internal Agent output pipe: EOF", en("message.agentProcessExited")],
    ["The pipe is being closed. (os error 232)", en("message.agentProcessExited")],
    // Result sentences of one line.
    ["Applied 3 Agent changes after workspace and Hash verification.", "Applied 3 Agent changes after workspace verification."],
    ["Applied 1 Agent changes after workspace and Hash verification.", "Applied 1 Agent change after workspace verification."],
    ["Applied 2 Agent changes after workspace and Hash verification.\nmore", "Applied 2 Agent changes after workspace and Hash verification.\nmore"],
    ["Applied to TextEdit — Notes", "Applied to TextEdit — Notes"],
    ["Image model is ready for image requests.", "Image model is ready for image requests."],
    ["Groq fast is ready.", "Groq fast is ready."],
    [" is ready.", " is ready."],
    ["The original file was restored.", en("message.originalFileRestored")],
    ["The original text is on the clipboard. Paste it to restore manually.", en("message.originalTextClipboard")],
    // Anything else, after the rewrite.
    ["Settings lock failed", "Settings lock failed"],
  ])("%j", (input, shown) => {
    expect(translateError(input, en)).toBe(shown);
  });

  it.each([
    ["Applied 3 Agent changes after workspace and Hash verification.", "3 Agent-Änderungen nach Prüfung des Arbeitsbereichs übernommen."],
    ["Applied 1 Agent changes after workspace and Hash verification.", "1 Agent-Änderung nach Prüfung des Arbeitsbereichs übernommen."],
    ["Applied to Kate", "Übernommen in Kate"],
    ["Vision is ready for image requests.", "Vision ist bereit für Bildanfragen."],
    ["Vision is ready.", "Vision ist bereit."],
    ["CAPTURE_BUSY", de("capture.busy")],
    ["Ostra Agent stdin is unavailable", "Corvane stdin is unavailable"],
    // The core's refusals of a model setup, and a captured path that is not there.
    ["Model usage notes must be at most 500 characters", "Hinweise zur Modellnutzung dürfen höchstens 500 Zeichen lang sein"],
    ["Enter a valid AI API base URL", "Geben Sie eine gültige KI-API-Basis-URL ein"],
    ["Enter an API key for Writer two", "Geben Sie einen API-Schlüssel für Writer two ein"],
    ["/does/not/exist does not exist", "/does/not/exist existiert nicht"],
    ["Enter an API key for ", "Enter an API key for "],
    ["Enter an API key for A\nB", "Enter an API key for A\nB"],
    ["Model usage notes must be at most 500 characters.", "Model usage notes must be at most 500 characters."],
  ])("translates %j", (input, shown) => {
    expect(translateError(input, de)).toBe(shown);
  });

  it.each([
    ["a translated code", "CAPTURE_BUSY", false],
    ["a translated refusal", "Enter the provider API base URL", false],
    ["a translated result", "Applied to Kate", false],
    ["a provider's own words", "OpenAI rejected the request (401)", true],
    ["a text rewritten but not translated", "Ostra Agent stdin is unavailable", true],
  ])("tells whether %s stays English", (_, input, english) => {
    expect(mapError(input, de).english).toBe(english);
    expect(shownMessage(failureMessage(input), de)).toEqual(mapError(input, de));
  });

  it("works on the text form of any value", () => {
    expect(errorText(new TypeError("bad"))).toBe("TypeError: bad");
    expect(errorText({ name: "DOMException", message: "gone" })).toBe("DOMException: gone");
    expect(errorText(42)).toBe("42");
    expect(translateError(new Error("Ostra Agent failed"), en)).toBe("Error: Corvane failed");
  });
});

describe("classification", () => {
  it.each([
    ["AUTH_REQUIRED", true],
    ["auth_required: x", true],
    ["XAUTH_REQUIRED", false],
    ["Desktop authentication required", true],
    ["Agent Provider authentication required", true],
    ["Invalid Agent Provider token", true],
    ["authentication failed", false],
  ])("isAuthRequired(%j) is %s", (text, expected) => {
    expect(isAuthRequired(text)).toBe(expected);
  });

  it.each([
    ["INSUFFICIENT_CREDITS", true],
    ["insufficient credits", true],
    ["Insufficient cloud balance", true],
    ["insufficient  credits", false],
    ["Not enough credits for this Agent request", true],
    ["INSUFFICIENT_CREDITSX", false],
  ])("isCreditsError(%j) is %s", (text, expected) => {
    expect(isCreditsError(text)).toBe(expected);
  });

  it.each([
    ["signature verification failed while downloading", "settings.update.signatureFailed"],
    ["Invalid signature", "settings.update.signatureFailed"],
    ["minisign: bad key", "settings.update.signatureFailed"],
    ["HTTP status 503", "settings.update.downloadFailed"],
    ["operation timed out", "settings.update.downloadFailed"],
    ["Permission denied (os error 13)", "settings.update.permissionFailed"],
    ["Read-only file system", "settings.update.permissionFailed"],
    ["disk full", "settings.update.failed"],
  ])("updateErrorKey(%j) is %s", (text, key) => {
    expect(updateErrorKey(text)).toBe(key);
  });

  it.each([
    ["a failure of the core, mapped in the language in effect", failureMessage("CAPTURE_BUSY"), true, de("capture.busy")],
    ["a failure in words no pattern knows", failureMessage(new Error("disk full")), true, "Error: disk full"],
    ["a page text with its arguments", catalogueMessage("model.saved", { count: 2 }), false, de("model.saved", { count: 2 })],
    ["a refusal of the page", catalogueMessage("review.stale", undefined, true), true, de("review.stale")],
    ["a command's own outcome sentence", outcomeMessage("Applied to Mail"), false, de("message.appliedTo", { application: "Mail" })],
    ["an outcome in words that read like a failure", outcomeMessage("Failed attempts: 0"), false, "Failed attempts: 0"],
  ])("%s keeps its mark and is drawn when shown", (_, message, error, shown) => {
    expect(message.error).toBe(error);
    expect(messageText(message, de)).toBe(shown);
  });
});

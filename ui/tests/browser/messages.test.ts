// The inline message in Debian's chromium: its mark follows where the message came from, in every
// language, and a message already shown is drawn again in a newly chosen language.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { languageEntry, translatorFor, type LanguageCode } from "../../src/i18n";
import { callsOf, emit, openPage, pageRig } from "../support/browser";

const rig = pageRig();

const core = (language: string) => `
  fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
    currentBuild: null, requiredBuild: null, unsupportedReason: null});
  fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
  for (const name of ["set_language_preference", "set_tray_labels", "get_capture_progress", "get_selected_model",
    "set_selected_model", "check_for_update", "opened_urls", "prepare_agent", "start_agent", "follow_up_agent"]) {
    fake.answer(name, null);
  }
  fake.answer("get_language_preference", ${JSON.stringify(language)});
  fake.answer("get_ai_models", {models: [{id: "agent", name: "Agent model", description: "", capability: "agent",
    kind: "openai", providerLabel: "OpenAI", baseUrl: "http://127.0.0.1:9/v1", model: "gpt", hasApiKey: true,
    ready: true}], cloudAvailable: false, cloudAuthenticated: false, ready: true});
  fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
  fake.answer("get_shortcuts", {useClipboard: "shift+super+Space", newTask: "shift+super+KeyK", openApp: "shift+alt+Space"});
  fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});
  fake.answer("set_shortcut", "shift+super+KeyP");
  fake.answer("get_current_capture", {captureId: 1, captureKind: "files", displayName: "reports", byteLength: 4,
    selectedPaths: ["archive.zip"], filePaths: ["archive.zip"]});
  fake.fail("export_review_copy", "REVIEW_STALE");
  fake.answer("apply_agent_changes", {status: "Applied", message: "Applied 1 Agent change after workspace and Hash verification.",
    undoAvailable: false, appliedPaths: ["archive.zip"], remainingChanges: [], undoGroupId: null});
  fake.install(window);`;

const report = (captureId: number, phase: string, error: string | null) => ({
  captureId, sequence: 1, phase, discoveredFiles: 0, discoveredDirectories: 0, totalBytes: 0, totalFiles: null,
  completedFiles: 0, completedBytes: 0, currentPath: "", error,
});

const archive = {
  path: "archive.zip", kind: "modified", contentKind: "binary", originalHash: "a".repeat(64), proposedHash: "b".repeat(64),
  byteLength: 4,
};

async function ready(page: Page): Promise<void> {
  await page.locator(".chat-composer").waitFor();
  await page.waitForFunction(
    () => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length === 6,
  );
}

/** Sends an instruction; answers the run id of the session it goes to. */
async function send(page: Page, text: string): Promise<string> {
  const before = (await callsOf(page, "follow_up_agent")).length;
  await page.locator(".chat-composer textarea").fill(text);
  await page.keyboard.press("Enter");
  await expect.poll(async () => (await callsOf(page, "follow_up_agent")).length).toBe(before + 1);
  return String((await callsOf(page, "prepare_agent")).at(-1)!.runId);
}

const shown = (page: Page) =>
  page.evaluate(() => {
    const line = document.querySelector(".inline-message");
    if (!line) return null;
    const icon = line.querySelector("svg")!.getAttribute("class") ?? "";
    return { error: line.getAttribute("data-error"), icon: icon.includes("lucide-x") ? "cross" : "check", text: line.textContent };
  });

interface Step {
  name: string;
  drive(page: Page): Promise<void>;
  error: boolean;
  text(t: ReturnType<typeof translatorFor>): string;
}

const steps: Step[] = [
  {
    name: "a refused review copy",
    drive: async (page) => {
      const runId = await send(page, "Pack the reports.");
      await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "changes", changes: [archive] });
      await page.locator(".review-copy-actions button").click();
    },
    error: true,
    text: (t) => t("review.stale"),
  },
  {
    name: "a successful apply",
    drive: async (page) => void (await page.locator(".turn-results-actions .apply").click()),
    error: false,
    text: (t) => t("message.appliedChanges", { count: 1 }),
  },
  {
    name: "the agent process that exited",
    drive: async (page) => {
      const runId = await send(page, "Once more.");
      await emit(page, "corvane://agent-event", { runId, sequence: 2, type: "failed", error: "AGENT_PROCESS_EXITED: status 1" });
    },
    error: true,
    text: (t) => t("message.agentProcessExited"),
  },
  {
    name: "the empty-clipboard refusal",
    drive: (page) => emit(page, "corvane://capture-error", "Copy text, files, or a directory first"),
    error: true,
    text: () => "Copy text, files, or a directory first",
  },
  {
    name: "a workspace that took too long to start",
    drive: (page) => emit(page, "corvane://capture-error", "Guest Agent did not become ready"),
    error: true,
    text: (t) => t("message.sandboxStartupTimeout"),
  },
  {
    name: "a missing runtime",
    drive: (page) => emit(page, "corvane://capture-error", "The embedded Ostra Agent runtime is missing from this build"),
    error: true,
    text: (t) => t("message.sandboxRuntimeMissing"),
  },
  {
    name: "a capture refused while another runs",
    drive: (page) => emit(page, "corvane://capture-progress", report(2, "failed", "CAPTURE_BUSY")),
    error: true,
    text: (t) => t("capture.busy"),
  },
  {
    name: "a cancelled import",
    drive: (page) => emit(page, "corvane://capture-progress", report(3, "cancelled", null)),
    error: false,
    text: (t) => t("capture.cancelled"),
  },
  {
    name: "a changed shortcut",
    drive: async (page) => {
      await page.keyboard.press("Control+Comma");
      await page.locator(".shortcut-setting-row select").first().selectOption("shift+super+KeyP");
      await page.keyboard.press("Escape");
    },
    error: false,
    text: (t) => t("message.shortcutUpdated"),
  },
];

describe("the inline message's mark in chromium", () => {
  it.each<LanguageCode>(["en", "zh", "de", "fr", "es", "pt"])("follows where the message came from in %s", async (language) => {
    const t = translatorFor(languageEntry(language));
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, core(language));
    await ready(page);
    for (const step of steps) {
      await step.drive(page);
      const expected = { error: String(step.error), icon: step.error ? "cross" : "check", text: step.text(t) };
      await expect.poll(() => shown(page), { message: `${language}: ${step.name}` }).toEqual(expected);
    }
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

describe("a language switch in chromium", () => {
  it("draws the message already shown in the new language", async () => {
    const [en, de, fr] = (["en", "de", "fr"] as const).map((code) => translatorFor(languageEntry(code)));
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, core("en"));
    await ready(page);
    const choose = async (language: string) => {
      await page.keyboard.press("Control+Comma");
      await page.locator('aside.preferences select:has(option[value="de"])').selectOption(language);
      await page.keyboard.press("Escape");
    };

    await emit(page, "corvane://capture-progress", report(2, "cancelled", null));
    await expect.poll(() => shown(page)).toEqual({ error: "false", icon: "check", text: en("capture.cancelled") });
    await choose("de");
    await expect.poll(() => shown(page)).toEqual({ error: "false", icon: "check", text: de("capture.cancelled") });

    // A text of the core is mapped again; one the mapper does not know stays as it came.
    await emit(page, "corvane://capture-error", "CAPTURE_BUSY");
    await expect.poll(() => shown(page)).toEqual({ error: "true", icon: "cross", text: de("capture.busy") });
    await choose("fr");
    await expect.poll(() => shown(page)).toEqual({ error: "true", icon: "cross", text: fr("capture.busy") });
    await emit(page, "corvane://capture-error", "The clipboard owner went away");
    await choose("en");
    await expect.poll(() => shown(page)).toEqual({ error: "true", icon: "cross", text: "The clipboard owner went away" });
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

// The page's main states for the browser suites, each a fake core (as a script for openPage) and the
// steps that take the served page there.
import type { Page } from "playwright-core";
import { emit } from "./browser";

/** A core whose answers let the page through to an idle task; `overrides` answer otherwise. */
export const core = (overrides: string) => `
  fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
    currentBuild: null, requiredBuild: null, unsupportedReason: null});
  fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
  for (const name of ["get_language_preference", "set_language_preference", "set_tray_labels", "get_capture_progress",
    "get_selected_model", "set_selected_model", "check_for_update", "cancel_capture", "prepare_agent", "start_agent",
    "follow_up_agent", "open_url", "abort_agent"]) fake.answer(name, null);
  fake.answer("get_ai_models", {models: [{id: "agent", name: "Agent model", description: "", capability: "agent",
    kind: "openai", providerLabel: "OpenAI", baseUrl: "http://127.0.0.1:9/v1", model: "gpt", hasApiKey: true,
    ready: true}], cloudAvailable: true, cloudAuthenticated: false, ready: true});
  fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
  fake.answer("get_shortcuts", {useClipboard: "", newTask: "", openApp: ""});
  fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text",
    byteLength: 1843, selectedPaths: [], filePaths: [], primaryContentKind: "text", primaryPath: null});
  fake.answer("diff_agent_change", [{kind: "equal", text: "# Release notes\\n\\nThe "}, {kind: "delete", text: "quick"},
    {kind: "insert", text: "swift"}, {kind: "equal", text: " brown fox jumps over the lazy dog.\\n"}]);
  ${overrides}
  fake.install(window);`;

export const files = Array.from({ length: 14 }, (_, i) => `/home/user/Documents/reports/quarter-${i + 1}/summary-notes.md`);
export const filesCapture = JSON.stringify({
  captureId: 1, captureKind: "files", displayName: "reports", byteLength: 734003, selectedPaths: ["/home/user/Documents/reports"],
  filePaths: files, primaryContentKind: "text", primaryPath: files[0],
});

export const answer = [
  "## Summary",
  "",
  "I tidied the **release notes** and kept `CHANGELOG.md` as it was:",
  "",
  "- merged the two *Fixes* sections",
  "- sorted the entries by date",
  "",
  "> The original stays untouched until you apply.",
  "",
  "| File | Change |",
  "| --- | --- |",
  "| notes.md | rewritten |",
  "",
  "```js",
  "// keep the newest first",
  "const entries = list.sort((a, b) => b.date - a.date);",
  'export function title(name) { return `v${name}`; }',
  "```",
  "",
  "See [the guide](https://example.com/guide).",
].join("\n");

/** Waits until the page has subscribed to the core's events and shows its composer. */
export async function ready(page: Page): Promise<void> {
  await page.locator(".chat-composer").waitFor();
  await page.waitForFunction(
    () => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length === 6,
  );
}

/** Sends an instruction; answers the run id of the agent session, which follow-ups keep. */
export async function send(page: Page, text: string): Promise<string> {
  const before = await page.evaluate(() => (window as any).__fake.callsOf("follow_up_agent").length);
  await page.getByRole("textbox", { name: "Message Corvane" }).fill(text);
  await page.keyboard.press("Enter");
  await page.waitForFunction((count) => (window as any).__fake.callsOf("follow_up_agent").length > count, before);
  return page.evaluate(() => (window as any).__fake.callsOf("prepare_agent").at(-1).args.runId);
}

export const change = (path: string, kind: string) => ({
  path, kind, contentKind: "text", originalHash: "a".repeat(64), proposedHash: "b".repeat(64), byteLength: 1843,
});

export interface PageState {
  core: string;
  drive(page: Page): Promise<void>;
}

/** The states by name, in the order the look test shoots them. */
export const pageStates: Record<string, PageState> = {
  compact: { core: core(""), drive: ready },
  "compact-details": {
    core: core(`fake.answer("get_current_capture", ${filesCapture});`),
    drive: async (page) => {
      await ready(page);
      await page.locator(".paste-summary").click();
      await page.locator(".paste-files").waitFor();
    },
  },
  "working": {
    core: core(""),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Tidy the release notes and sort the entries by date.");
      let sequence = 1;
      const event = (fields: Record<string, unknown>) => emit(page, "corvane://agent-event", { runId, sequence: sequence++, ...fields });
      await event({ type: "ready" });
      await event({ type: "tool_start", toolCallId: "t1", name: "read", args: { path: "notes.md" } });
      await event({ type: "tool_end", toolCallId: "t1", isError: false });
      await event({ type: "tool_start", toolCallId: "t2", name: "write", args: { path: "notes.md" } });
      await event({ type: "tool_update", toolCallId: "t2", text: "# Release notes\n\n## Fixes\n- The window keeps its size" });
      await event({ type: "text_delta", text: "I am merging the two *Fixes* sections." });
      await page.locator(".live-model-output").waitFor();
      await page.locator(".turn-activity-trigger").click();
      await page.locator(".tool-activity-popover").waitFor();
    },
  },
  "review": {
    core: core(""),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Tidy the release notes.");
      let sequence = 1;
      const event = (fields: Record<string, unknown>) => emit(page, "corvane://agent-event", { runId, sequence: sequence++, ...fields });
      await event({ type: "tool_start", toolCallId: "t1", name: "read", args: { path: "notes.md" } });
      await event({ type: "tool_end", toolCallId: "t1", isError: false });
      await event({ type: "text_delta", text: answer });
      await event({
        type: "changes",
        changes: [change("notes.md", "modified"), change("docs/new-guide.md", "created"), change("old.md", "deleted")],
      });
      await page.locator('.conversation-turn[data-state="complete"] .turn-results').waitFor();
      await page.locator(".agent-markdown code.hljs").first().waitFor();
    },
  },
  "review-files": {
    core: core(`fake.answer("get_current_capture", ${filesCapture});
      const picture = (fill, label) => "data:image/svg+xml;base64," + btoa('<svg xmlns="http://www.w3.org/2000/svg" width="320" height="200">'
        + '<rect width="320" height="200" fill="' + fill + '"/><circle cx="160" cy="100" r="60" fill="#ffffff"/>'
        + '<rect x="120" y="150" width="80" height="20" fill="#131921"/></svg>');
      fake.respond("get_image_preview", (args) => ({ok: true, value: {path: args.path, mimeType: "image/svg+xml",
        dataUrl: picture(args.source === "original" ? "#3061d8" : "#1f8b61"), byteLength: 420}}));`),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Update the chart and the notes.");
      const image = (path: string, kind: string) => ({ ...change(path, kind), contentKind: "image" });
      await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "text_delta", text: "Updated the chart and the notes." });
      await emit(page, "corvane://agent-event", {
        runId, sequence: 2, type: "changes",
        changes: [
          change("notes.md", "modified"),
          image("images/chart.png", "modified"),
          image("images/logo.png", "created"),
          { ...change("archive.zip", "modified"), contentKind: "binary" },
        ],
      });
      await page.locator(".image-review-pair img").nth(2).waitFor();
      await page.waitForFunction(() => Array.from(document.images).every((image) => image.complete));
      // One change left out of the selection, one folded away.
      await page.locator(".result-artifact", { hasText: "archive.zip" }).locator('input[type="checkbox"]').click();
      await page.locator(".result-artifact", { hasText: "notes.md" }).locator(".result-collapse-toggle").click();
      await page.locator('.result-artifact[data-selected="false"]').waitFor();
      await page.locator(".result-collapsed-trigger").waitFor();
      await page.locator(".turn-results").evaluate((element) => element.scrollIntoView({ block: "start", behavior: "instant" }));
    },
  },
  "failed": {
    core: core(""),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Rewrite the summary.");
      await emit(page, "corvane://agent-event", {
        runId, sequence: 1, type: "failed",
        error: "AGENT_PROCESS_EXITED: the agent runtime exited with status 1\nTraceback: runtime/main.py line 12",
      });
      await page.locator(".turn-error").waitFor();
      await page.locator(".agent-diagnostic > summary").click();
    },
  },
  "platform-gate": {
    core: core(`fake.answer("get_platform_compatibility", {supported: false, platform: "linux", currentVersion: null,
      currentBuild: null, requiredBuild: null, unsupportedReason: "old"});`),
    drive: async (page) => {
      await page.locator('.startup-gate[data-error="true"]').waitFor();
    },
  },
  "storage-gate": {
    core: core(`fake.answer("get_storage_readiness", {availableBytes: 1073741824, requiredBytes: 2147483648, sufficient: false});`),
    drive: async (page) => {
      await page.locator('.startup-gate[data-error="true"]').waitFor();
    },
  },
  "security-notice": {
    core: core(`fake.answer("get_workspace_access", {enabled: false, noticeShown: false});`),
    drive: async (page) => {
      await page.locator(".security-notice:not(.startup-notice)").waitFor();
    },
  },
  "model-setup": {
    core: core(`fake.answer("get_ai_models", {models: [], cloudAvailable: true, cloudAuthenticated: false, ready: false});`),
    drive: async (page) => {
      await page.locator(".model-setup-notice").waitFor();
    },
  },
  "update": {
    core: core(`fake.answer("check_for_update", {version: "1.0.7", currentVersion: "1.0.6", date: null,
      notes: "Faster captures of large folders.\\nThe window keeps its size."});`),
    drive: async (page) => {
      await ready(page);
      await page.locator(".update-dialog").waitFor();
    },
  },
  "capture": {
    core: core(""),
    drive: async (page) => {
      await ready(page);
      await emit(page, "corvane://capture-progress", {
        captureId: 2, sequence: 1, phase: "copying", discoveredFiles: 120, discoveredDirectories: 8, totalBytes: 52428800,
        totalFiles: 120, completedFiles: 45, completedBytes: 19660800,
        currentPath: "/home/user/Documents/reports/quarter-3/summary-notes.md", error: null,
      });
      await page.locator("dialog.capture-dialog[open]").waitFor();
    },
  },
  "model-picker": {
    core: core(`fake.answer("get_ai_models", {models: [
      {id: "agent", name: "Agent model", description: "", capability: "agent", kind: "anthropic", providerLabel: "Anthropic",
        baseUrl: "https://api.anthropic.com/v1", model: "claude", hasApiKey: true, ready: true},
      {id: "w", name: "Writer", description: "", capability: "text", kind: "openrouter", providerLabel: "OpenRouter",
        baseUrl: "https://openrouter.ai/api/v1", model: "writer", hasApiKey: true, ready: true},
      {id: "i", name: "Painter", description: "", capability: "image", kind: "custom-openai", providerLabel: "Custom OpenAI-compatible",
        baseUrl: "http://127.0.0.1:9/v1", model: "paint", hasApiKey: true, ready: true}],
      cloudAvailable: false, cloudAuthenticated: false, ready: true});`),
    drive: async (page) => {
      await ready(page);
      await page.locator(".composer-model-trigger").click();
      await page.waitForFunction(() => (document.querySelector(".composer-model-popover") as HTMLElement | null)?.style.visibility === "");
      await page.waitForFunction(() =>
        Array.from(document.querySelectorAll<HTMLImageElement>(".model-provider-brand")).every((image) => image.complete),
      );
    },
  },
  "settings": {
    core: core(""),
    drive: async (page) => {
      await ready(page);
      await emit(page, "corvane://open-settings", null);
      await page.locator('.shell[data-window-layout="settings"]').waitFor();
    },
  },
};

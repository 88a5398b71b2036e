// The page's look in Debian's chromium: every view with the fake core in light and dark at each
// width step, against kept reference shots; every class the views use has a rule; reduced motion
// stops the spinners only; turns far from view are not laid out.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { emit, openPage, pageRig } from "../support/browser";
import { classesWithoutRule, classUseScript, matchReference, pinnedFontConfig } from "../support/look";

const rig = pageRig({ env: { FONTCONFIG_FILE: pinnedFontConfig() } });

const core = (overrides: string) => `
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

const files = Array.from({ length: 14 }, (_, i) => `/home/user/Documents/reports/quarter-${i + 1}/summary-notes.md`);
const filesCapture = JSON.stringify({
  captureId: 1, captureKind: "files", displayName: "reports", byteLength: 734003, selectedPaths: ["/home/user/Documents/reports"],
  filePaths: files, primaryContentKind: "text", primaryPath: files[0],
});

const answer = [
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

async function ready(page: Page): Promise<void> {
  await page.locator(".chat-composer").waitFor();
  await page.waitForFunction(
    () => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length === 6,
  );
}

/** Sends an instruction; answers the run id of the agent session, which follow-ups keep. */
async function send(page: Page, text: string): Promise<string> {
  const before = await page.evaluate(() => (window as any).__fake.callsOf("follow_up_agent").length);
  await page.getByRole("textbox", { name: "Message Corvane" }).fill(text);
  await page.keyboard.press("Enter");
  await page.waitForFunction((count) => (window as any).__fake.callsOf("follow_up_agent").length > count, before);
  return page.evaluate(() => (window as any).__fake.callsOf("prepare_agent").at(-1).args.runId);
}

interface Fixture {
  name: string;
  core: string;
  drive(page: Page): Promise<void>;
  /** A dialog over the window: shot at the widest and the narrowest width only. */
  modal?: boolean;
}

const change = (path: string, kind: string) => ({
  path, kind, contentKind: "text", originalHash: "a".repeat(64), proposedHash: "b".repeat(64), byteLength: 1843,
});

const fixtures: Fixture[] = [
  { name: "compact", core: core(""), drive: ready },
  {
    name: "compact-details",
    core: core(`fake.answer("get_current_capture", ${filesCapture});`),
    drive: async (page) => {
      await ready(page);
      await page.locator(".paste-summary").click();
      await page.locator(".paste-files").waitFor();
    },
  },
  {
    name: "working",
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
  {
    name: "review",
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
  {
    name: "review-files",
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
  {
    name: "failed",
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
  {
    name: "platform-gate",
    modal: true,
    core: core(`fake.answer("get_platform_compatibility", {supported: false, platform: "linux", currentVersion: null,
      currentBuild: null, requiredBuild: null, unsupportedReason: "old"});`),
    drive: async (page) => {
      await page.locator('.security-notice[data-error="true"]').waitFor();
    },
  },
  {
    name: "storage-gate",
    modal: true,
    core: core(`fake.answer("get_storage_readiness", {availableBytes: 1073741824, requiredBytes: 2147483648, sufficient: false});`),
    drive: async (page) => {
      await page.locator('.security-notice[data-error="true"]').waitFor();
    },
  },
  {
    name: "security-notice",
    modal: true,
    core: core(`fake.answer("get_workspace_access", {enabled: false, noticeShown: false});`),
    drive: async (page) => {
      await page.locator(".security-notice:not(.startup-notice)").waitFor();
    },
  },
  {
    name: "model-setup",
    modal: true,
    core: core(`fake.answer("get_ai_models", {models: [], cloudAvailable: true, cloudAuthenticated: false, ready: false});`),
    drive: async (page) => {
      await page.locator(".model-setup-notice").waitFor();
    },
  },
  {
    name: "update",
    modal: true,
    core: core(`fake.answer("check_for_update", {version: "1.0.7", currentVersion: "1.0.6", date: null,
      notes: "Faster captures of large folders.\\nThe window keeps its size."});`),
    drive: async (page) => {
      await ready(page);
      await page.locator(".update-dialog").waitFor();
    },
  },
  {
    name: "capture",
    modal: true,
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
  {
    name: "model-picker",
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
  {
    name: "settings",
    modal: true,
    core: core(""),
    drive: async (page) => {
      await ready(page);
      await emit(page, "corvane://open-settings", null);
      await page.locator('.shell[data-window-layout="settings"]').waitFor();
    },
  },
];

const widths = [
  { name: "wide", width: 820, height: 600 },
  { name: "761", width: 740, height: 560 },
  { name: "narrow", width: 600, height: 440 },
];
const schemes = ["light", "dark"] as const;

async function openFixture(fixture: Fixture): Promise<{ page: Page; close(): Promise<void>; problems: { violations: string[]; errors: string[] } }> {
  const { context, page, problems } = await openPage(rig.browser, rig.server.url, fixture.core, { viewport: { width: 820, height: 600 } });
  await fixture.drive(page);
  await page.evaluate(() => document.fonts.ready);
  return { page, problems, close: () => context.close() };
}

describe("the page's look in chromium", () => {
  for (const fixture of fixtures) {
    it(`${fixture.name}: matches its reference shots and every class it uses has a rule`, async () => {
      const { page, close, problems } = await openFixture(fixture);
      const { used, styled } = await page.evaluate(classUseScript);
      expect(classesWithoutRule(used, styled)).toEqual([]);
      const mismatches: string[] = [];
      for (const size of fixture.modal ? [widths[0], widths[2]] : widths) {
        await page.setViewportSize({ width: size.width, height: size.height });
        for (const scheme of schemes) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const shot = await page.screenshot({ animations: "disabled", caret: "hide" });
          const problem = await matchReference(rig.browser, `${fixture.name}-${size.name}-${scheme}`, shot);
          if (problem) mismatches.push(problem);
        }
      }
      expect(mismatches).toEqual([]);
      expect(problems).toEqual({ violations: [], errors: [] });
      await close();
    });
  }
});

describe("motion in chromium", () => {
  const motion = (page: Page) =>
    page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      // The model picker's chevron, as its view draws it.
      if (!document.querySelector(".composer-model-chevron")) {
        const picker = document.createElement("div");
        picker.className = "composer-model-picker";
        picker.innerHTML = '<button class="composer-model-trigger"><span class="composer-model-copy">m</span><svg class="composer-model-chevron"></svg></button>';
        document.body.append(picker);
      }
      return {
        spinner: [style(".turn-working .spin").animationName, style(".turn-working .spin").animationDuration],
        activityChevron: style(".activity-chevron").transitionDuration,
        headerChevron: style(".paste-summary svg").transitionDuration,
        pickerChevron: style(".composer-model-chevron").transitionDuration,
      };
    });

  it("stops the spinners and the picker chevron's turn under reduced motion, and keeps the other transitions", async () => {
    const { page, close } = await openFixture(fixtures.find((fixture) => fixture.name === "working")!);
    expect(await motion(page)).toEqual({
      spinner: ["spin", "0.8s"],
      activityChevron: "0.12s",
      headerChevron: "0.12s",
      pickerChevron: "0.12s",
    });
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await motion(page)).toEqual({
      spinner: ["none", "0s"],
      activityChevron: "0.12s",
      headerChevron: "0.12s",
      pickerChevron: "0s",
    });
    await close();
  });
});

describe("long conversations in chromium", () => {
  it("skips laying out turns far from view and keeps a 500 px placeholder for them", async () => {
    const { page, close } = await openFixture(fixtures[0]);
    let sequence = 1;
    for (let turn = 0; turn < 6; turn++) {
      const runId = await send(page, `Instruction ${turn}`);
      await emit(page, "corvane://agent-event", { runId, sequence: sequence++, type: "text_delta", text: "Answer\n\n".repeat(12) });
      await emit(page, "corvane://agent-event", { runId, sequence: sequence++, type: "changes", changes: [] });
      await page.waitForFunction(
        (count) => document.querySelectorAll('.conversation-turn[data-state="complete"]').length === count,
        turn + 1,
      );
    }
    const turns = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".conversation-turn")).map((turn) => ({
        // The turn's own box stays; what it holds is skipped.
        shown: turn.querySelector(".turn-request")!.checkVisibility({ contentVisibilityAuto: true } as CheckVisibilityOptions),
        placeholder: getComputedStyle(turn).containIntrinsicHeight,
        visibility: getComputedStyle(turn).contentVisibility,
      })),
    );
    expect(turns).toHaveLength(6);
    // The conversation follows the newest turn; the first is far above it.
    expect(turns[0].shown).toBe(false);
    expect(turns[5].shown).toBe(true);
    for (const turn of turns) expect([turn.visibility, turn.placeholder]).toEqual(["auto", "auto 500px"]);
    await close();
  });
});

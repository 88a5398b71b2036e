// The task in Debian's chromium: the import dialog's Escape rule with trusted key presses, the
// composer's height, and the agent's Markdown under the page's security policy.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { callsOf, emit, openPage, pageRig } from "../support/browser";

const rig = pageRig();

const readyCore = `
  fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
    currentBuild: null, requiredBuild: null, unsupportedReason: null});
  fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
  for (const name of ["get_language_preference", "set_language_preference", "set_tray_labels", "get_capture_progress",
    "get_selected_model", "set_selected_model", "check_for_update", "cancel_capture", "prepare_agent", "start_agent",
    "follow_up_agent", "open_url"]) fake.answer(name, null);
  fake.answer("get_ai_models", {models: [{id: "agent", name: "Agent model", description: "", capability: "agent",
    kind: "openai", providerLabel: "OpenAI", baseUrl: "http://127.0.0.1:9/v1", model: "gpt", hasApiKey: true,
    ready: true}], cloudAvailable: true, cloudAuthenticated: false, ready: true});
  fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
  fake.answer("get_shortcuts", {useClipboard: "", newTask: "", openApp: ""});
  fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});
  fake.install(window);`;

const report = (captureId: number, sequence: number, phase: string) => ({
  captureId, sequence, phase, discoveredFiles: 0, discoveredDirectories: 0, totalBytes: 0, totalFiles: null,
  completedFiles: 0, completedBytes: 0, currentPath: "", error: null,
});

async function openReady(): Promise<{ page: Page; close(): Promise<void>; problems: { violations: string[]; errors: string[] } }> {
  const { context, page, problems } = await openPage(rig.browser, rig.server.url, readyCore);
  // The empty conversation is in the page but hidden while the layout is compact.
  await page.locator(".conversation-empty").waitFor({ state: "attached" });
  await page.waitForFunction(() => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length === 6);
  return { page, problems, close: () => context.close() };
}

const dialogOpen = (page: Page) => page.evaluate(() => document.querySelector("dialog.capture-dialog")!.hasAttribute("open"));

// Counts the dialog's closes from now on: the times its open attribute went away (at once, while
// the key that closed it is handled) and the close events dispatched (later, in a task of their
// own; the page's handlers run within the same dispatch, before any later script).
function countCloses(page: Page): Promise<void> {
  return page.evaluate(() => {
    const counts = { removed: 0, handled: 0 };
    (window as any).__dialogCloses = counts;
    new MutationObserver((records) => {
      for (const record of records) if (record.oldValue !== null && !(record.target as Element).hasAttribute("open")) counts.removed++;
    }).observe(document.body, { subtree: true, attributeFilter: ["open"], attributeOldValue: true });
    document.addEventListener("close", (event) => {
      if ((event.target as Element).matches("dialog.capture-dialog")) counts.handled++;
    }, true);
  });
}

// Once the keys pressed so far are handled (a press resolves once the page has handled it), every
// close they caused has reached the page, and the dialog is open: the reopening after a close is
// asynchronous, and a backdrop drawn with a blur can hold it up for a while on a loaded machine.
async function settledOpen(page: Page): Promise<void> {
  await expect.poll(() => page.evaluate(() => {
    const counts = (window as any).__dialogCloses;
    return counts.handled === counts.removed && document.querySelector("dialog.capture-dialog")!.hasAttribute("open");
  })).toBe(true);
}

describe("the import dialog in chromium", () => {
  it("turns Escape into its cancel while cancelling is allowed and never closes by itself", async () => {
    const { page, close, problems } = await openReady();
    await countCloses(page);
    await emit(page, "corvane://capture-progress", report(2, 1, "scanning"));
    await page.locator("dialog.capture-dialog[open]").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "cancel_capture")).toEqual([{ captureId: 2 }]);
    expect(await dialogOpen(page)).toBe(true);
    await page.getByRole("button", { name: "Cancelling…" }).waitFor();
    // Without a user activation in between the engine may close a dialog on a second Escape; it
    // reopens, so the dialog stays open whether the engine closed it or not.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await settledOpen(page);
    expect(await callsOf(page, "cancel_capture")).toHaveLength(1);

    await emit(page, "corvane://capture-progress", report(3, 1, "installing"));
    await expect.poll(() => dialogOpen(page), { interval: 10 }).toBe(false);
    await page.locator("dialog.capture-dialog[open]").waitFor();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await settledOpen(page);
    expect(await callsOf(page, "cancel_capture")).toHaveLength(1);
    await emit(page, "corvane://capture-progress", report(3, 2, "completed"));
    await expect.poll(() => dialogOpen(page)).toBe(false);
    expect(problems).toEqual({ violations: [], errors: [] });
    await close();
  });
});

describe("the composer in chromium", () => {
  it("grows to 132 px at most, keeps Shift+Enter lines, and returns to one row after a send", async () => {
    const { page, close } = await openReady();
    const field = page.getByRole("textbox", { name: "Message Corvane" });
    await field.focus();
    const oneRow = await field.evaluate((element) => element.getBoundingClientRect().height);
    await page.keyboard.type("first line");
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type(`line ${i}`);
    }
    const grown = await field.evaluate((element) => ({
      height: element.getBoundingClientRect().height,
      scroll: element.scrollHeight,
      value: (element as HTMLTextAreaElement).value,
    }));
    expect(grown.value.split("\n")).toHaveLength(13);
    expect(grown.height).toBeLessThanOrEqual(132);
    expect(grown.height).toBeGreaterThan(oneRow);
    expect(grown.scroll).toBeGreaterThan(grown.height);
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "follow_up_agent")).toHaveLength(1);
    expect(await field.inputValue()).toBe("");
    // Sending leaves the compact layout, whose field is taller; back to one row of the new one.
    expect(await field.evaluate((element) => element.getBoundingClientRect().height)).toBe(
      await field.evaluate((element) => parseFloat(getComputedStyle(element).minHeight)),
    );
    await close();
  });
});

describe("the agent's Markdown in chromium", () => {
  const answer = [
    "| Name | Size |",
    "| --- | --- |",
    "| a.md | 3 KB |",
    "",
    "- [x] checked",
    "- [ ] open",
    "",
    "first line",
    "second line",
    "",
    "```js",
    "const answer = 42;",
    "```",
    "",
    "```",
    "def greet(name):",
    "    return f'hello {name}'",
    "```",
    "",
    '<iframe src="https://example.com/"></iframe> and <b>bold</b>',
    "",
    "[the docs](https://example.com/docs) and [nowhere]()",
  ].join("\n");

  it("renders GitHub tables, task lists, hard breaks and highlighted code; raw HTML stays text; links go to the opener", async () => {
    const { page, close, problems } = await openReady();
    const field = page.getByRole("textbox", { name: "Message Corvane" });
    await field.fill("Summarise");
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "follow_up_agent")).toHaveLength(1);
    const runId = await page.evaluate(() => (window as any).__fake.callsOf("prepare_agent")[0].args.runId);
    await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "text_delta", text: answer });
    const markdown = page.locator(".agent-markdown");
    await markdown.waitFor();
    expect(await markdown.locator("code.hljs").count()).toBe(0);
    await emit(page, "corvane://agent-event", { runId, sequence: 2, type: "changes", changes: [] });
    await page.locator('.conversation-turn[data-state="complete"]').waitFor();

    expect(await markdown.locator("table td").allTextContents()).toEqual(["a.md", "3 KB"]);
    expect(await markdown.locator('li input[type="checkbox"]').evaluateAll((boxes) =>
      boxes.map((box) => (box as HTMLInputElement).checked))).toEqual([true, false]);
    expect(await markdown.locator("p", { hasText: "first line" }).locator("br").count()).toBe(1);
    expect(await markdown.locator("code.language-js .hljs-keyword").first().textContent()).toBe("const");
    const detected = await markdown.locator("pre code").nth(1).getAttribute("class");
    expect(detected).toMatch(/hljs language-\w+/);
    expect(await page.locator("iframe").count()).toBe(0);
    expect(await markdown.locator("b").count()).toBe(0);
    expect(await markdown.textContent()).toContain('<iframe src="https://example.com/"></iframe> and <b>bold</b>');

    const before = page.url();
    await markdown.getByRole("link", { name: "the docs" }).click();
    await expect.poll(() => callsOf(page, "open_url")).toEqual([{ url: "https://example.com/docs" }]);
    await markdown.getByText("nowhere").click();
    // A later click that opens a link: whatever the first one opened would come between the two.
    await markdown.getByRole("link", { name: "the docs" }).click();
    await expect.poll(() => callsOf(page, "open_url")).toEqual([{ url: "https://example.com/docs" }, { url: "https://example.com/docs" }]);
    expect(page.url()).toBe(before);
    expect(problems).toEqual({ violations: [], errors: [] });
    await close();
  });
});

const filesCore = readyCore.replace(
  'fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});',
  `fake.answer("get_current_capture", {captureId: 1, captureKind: "files", displayName: "reports", byteLength: 734003,
    selectedPaths: ["reports"], filePaths: ["reports/a.md", "reports/b.md"]});`,
);

describe("the popovers in chromium", () => {
  it("close on Escape, giving the focus back to their toggle, and on a press outside them", async () => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, filesCore);
    await page.waitForFunction(() => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length === 6);
    const toggle = page.locator(".paste-summary");
    const list = page.locator(".paste-files");
    await toggle.click();
    await list.waitFor();
    await list.locator("li").first().click();
    expect(await list.count()).toBe(1);
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("paste-summary");
    await toggle.click();
    await list.waitFor();
    await page.mouse.click(300, 300);
    await list.waitFor({ state: "detached" });
    await toggle.click();
    await list.waitFor();
    await toggle.click();
    await list.waitFor({ state: "detached" });

    // The tool popover of a turn, the same way.
    await page.locator(".chat-composer textarea").fill("Summarise");
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "follow_up_agent")).toHaveLength(1);
    const runId = (await callsOf(page, "prepare_agent"))[0].runId;
    await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "tool_start", toolCallId: "t1", name: "read_file", args: { path: "reports/a.md" } });
    const trigger = page.locator(".turn-activity-trigger");
    const popover = page.locator(".tool-activity-popover");
    await trigger.click();
    await popover.waitFor();
    await page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("turn-activity-trigger");
    await trigger.click();
    await popover.waitFor();
    await page.locator(".turn-request").click();
    await popover.waitFor({ state: "detached" });
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

describe("the task header without a task in chromium", () => {
  it("says once that something must be copied first", async () => {
    const core = readyCore
      .replace('fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});',
        'fake.answer("get_current_capture", null);')
      .replace("fake.install(window);", 'fake.fail("capture_clipboard", "Copy text, files, or a directory first"); fake.install(window);');
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, core);
    await expect.poll(() => callsOf(page, "capture_clipboard")).toHaveLength(1);
    await page.locator('.inline-message[data-error="true"]').waitFor();
    expect(await page.locator(".source-copy").evaluate((block) => [...block.children].map((child) => [child.tagName, child.textContent]))).toEqual([
      ["STRONG", "Copy something, then open Corvane"],
    ]);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

describe("the composer's placeholder in chromium", () => {
  it("stays on one row, cut with an ellipsis, in German at the narrowest window", async () => {
    const core = readyCore.replace('for (const name of ["get_language_preference", ', 'fake.answer("get_language_preference", "de"); for (const name of [');
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, core, { viewport: { width: 600, height: 440 } });
    await page.waitForFunction(() => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length === 6);
    const field = page.locator(".chat-composer textarea");
    const measure = () =>
      page.evaluate(() => {
        const field = document.querySelector(".chat-composer textarea") as HTMLTextAreaElement;
        const drawn = document.querySelector(".chat-composer-placeholder") as HTMLElement;
        const style = getComputedStyle(drawn);
        const box = drawn.getBoundingClientRect();
        const fieldBox = field.getBoundingClientRect();
        const line = parseFloat(style.lineHeight);
        return {
          text: drawn.textContent,
          own: field.placeholder,
          ownColour: getComputedStyle(field, "::placeholder").color,
          shown: style.display !== "none",
          oneLine: box.height - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) < line * 1.5,
          cut: drawn.scrollWidth > drawn.clientWidth && style.textOverflow === "ellipsis",
          inside: box.left >= fieldBox.left - 0.5 && box.right <= fieldBox.right + 0.5 && box.bottom <= fieldBox.bottom + 0.5,
          fieldRows: Math.round(field.getBoundingClientRect().height),
        };
      });
    // After a turn the composer is docked, its field narrowest beside the picker and the button.
    await field.fill("Hallo");
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "follow_up_agent")).toHaveLength(1);
    const runId = (await callsOf(page, "prepare_agent"))[0].runId;
    await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "changes", changes: [] });
    await page.locator('.shell[data-window-layout="working"], .shell[data-window-layout="review"]').waitFor();
    const placeholder = "Bitten Sie Corvane, den Inhalt der Zwischenablage zu ändern…";
    expect(await measure()).toEqual({
      text: placeholder, own: placeholder, ownColour: "rgba(0, 0, 0, 0)", shown: true, oneLine: true, cut: true, inside: true,
      fieldRows: 32,
    });
    await field.fill("x");
    expect((await measure()).shown).toBe(false);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

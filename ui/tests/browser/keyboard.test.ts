// The page from the keyboard alone in Debian's chromium, with trusted key presses: the modal views
// take the focus, keep Tab inside and give the focus back; a control that goes away hands the focus
// to the one that takes its place; a refused save says why inside Settings; an action that waits on
// the core keeps the focus on its control, and the update offer found by itself never takes it.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { callsOf, emit, openPage, pageRig } from "../support/browser";
import { change, core, filesCapture, ready, send } from "../support/pageStates";

const rig = pageRig();

/** What has the focus: its tag and class, its label's text, and the modal dialog it is in. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    if (active === null || active === document.body) return { element: "body", label: "", dialog: "" };
    const dialog = active.closest("dialog");
    return {
      element: `${active.tagName.toLowerCase()}${active.classList.length ? `.${[...active.classList].join(".")}` : ""}`,
      label: active.getAttribute("aria-label") ?? active.closest("label")?.querySelector("span")?.textContent ?? active.textContent ?? "",
      dialog: dialog ? (document.getElementById(dialog.getAttribute("aria-labelledby") ?? "")?.textContent ?? "?") : "",
    };
  });

const composer = { element: "textarea", label: "Message Corvane", dialog: "" };
const draft = (page: Page) => page.locator(".chat-composer textarea").inputValue();

async function openReady(overrides = "") {
  const { context, page, problems } = await openPage(rig.browser, rig.server.url, core(overrides), { viewport: { width: 820, height: 600 } });
  await ready(page);
  await expect.poll(() => focused(page)).toEqual(composer);
  return { page, problems, close: () => context.close() };
}

/** Presses Tab (or Shift+Tab) `count` times and answers the dialogs the focus was in after each. */
async function walk(page: Page, key: "Tab" | "Shift+Tab", count: number): Promise<string[]> {
  const seen: string[] = [];
  for (let step = 0; step < count; step++) {
    await page.keyboard.press(key);
    seen.push((await focused(page)).dialog);
  }
  return seen;
}

describe("Settings from the keyboard in chromium", () => {
  it("Ctrl+, moves the focus into Settings: typing lands in its first field, Tab stays inside, Escape gives the focus back", async () => {
    const { page, problems, close } = await openReady();
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    await expect.poll(() => focused(page)).toEqual({ element: "input", label: "API base URL", dialog: "Settings" });
    await page.keyboard.type("abc");
    expect(await page.locator('.model-card[data-model-id="agent"] input[type="url"]').inputValue()).toBe("http://127.0.0.1:9/v1abc");
    expect(await draft(page)).toBe("");

    // Round and round, both ways: never out of the dialog, never to the page behind it.
    const forward = await walk(page, "Tab", 40);
    const backward = await walk(page, "Shift+Tab", 40);
    expect([...new Set([...forward, ...backward])]).toEqual(["Settings"]);
    // What lies behind is inert: even the page's own call cannot focus the composer.
    await page.evaluate(() => document.querySelector<HTMLElement>(".chat-composer textarea")!.focus());
    expect((await focused(page)).dialog).toBe("Settings");

    await page.keyboard.press("Escape");
    await page.locator("aside.preferences").waitFor({ state: "detached" });
    expect(await focused(page)).toEqual(composer);

    // The close button, pressed with Enter, gives the focus back to the opener too.
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    await page.getByRole("button", { name: "Close", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.locator("aside.preferences").waitFor({ state: "detached" });
    expect(await focused(page)).toEqual(composer);
    expect(problems).toEqual({ violations: [], errors: [] });
    await close();
  });

  it("shows and announces a refused save inside Settings, beside the field, which takes the focus", async () => {
    const { page, close } = await openReady(`fake.fail("save_ai_models", "Each model needs a name of at most 80 characters");
      fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`);
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    await page.getByRole("button", { name: "Add text model" }).focus();
    await page.keyboard.press("Enter");
    const name = page.getByRole("textbox", { name: "Display name" });
    await name.fill("");
    await page.getByRole("button", { name: "Save model setup" }).focus();
    await page.keyboard.press("Enter");

    await page.locator("aside.preferences .field-error").waitFor();
    await expect.poll(() => focused(page)).toMatchObject({ element: "input", label: "Display name", dialog: "Settings" });
    const error = await name.evaluate((field) => {
      const description = document.getElementById(field.getAttribute("aria-describedby") ?? "");
      const panel = document.querySelector("aside.preferences")!.getBoundingClientRect();
      const box = description?.getBoundingClientRect();
      return {
        invalid: field.getAttribute("aria-invalid"),
        text: description?.textContent,
        role: description?.getAttribute("role"),
        inPanel: description?.closest("aside.preferences") !== null,
        // Drawn inside the panel's box, where the user is looking.
        shown: box !== undefined && box.height > 0 && box.top >= panel.top && box.bottom <= panel.bottom,
      };
    });
    expect(error).toEqual({
      invalid: "true", text: "Each model needs a name of at most 80 characters", role: "alert", inPanel: true, shown: true,
    });
    // Nothing of it behind the dialog.
    expect(await page.locator(".chat-dock .inline-message").count()).toBe(0);
    await close();
  });

  it("keeps the focus in the panel while a pressed button waits, and gives it back when the answer comes", async () => {
    const { page, close } = await openReady(`fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`);
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    const test = page.getByRole("button", { name: "Save & test this model" });
    await test.focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Testing…" }).waitFor();
    // The disabled button cannot hold the focus: the dialog does meanwhile, never the page's body.
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe("DIALOG");
    await page.evaluate(() => {
      const fake = (window as any).__fake;
      fake.pending("save_ai_models").resolve(fake.callsOf("get_ai_models")[0].settled && {
        models: [{ id: "agent", name: "Agent model", description: "", capability: "agent", kind: "openai", providerLabel: "OpenAI",
          baseUrl: "http://127.0.0.1:9/v1", model: "gpt", hasApiKey: true, ready: true }],
        cloudAvailable: true, cloudAuthenticated: false, ready: true,
      });
    });
    await page.evaluate(() => (window as any).__fake.pending("test_ai_model").resolve("Agent model is ready."));
    await expect.poll(() => focused(page)).toEqual({ element: "button.secondary.model-test", label: "Save & test this model", dialog: "Settings" });
    // The outcome shows in the panel, in its status region.
    expect(await page.locator("aside.preferences [role=status] .inline-message").textContent()).toBe("Agent model is ready.");
    await close();
  });
});

describe("the other modal views from the keyboard in chromium", () => {
  it("the model prompt takes the focus and keeps it from Escape; Set up model, then Escape, leaves the focus in the composer", async () => {
    const { context, page } = await openPage(
      rig.browser,
      rig.server.url,
      core(`fake.answer("get_ai_models", {models: [], cloudAvailable: true, cloudAuthenticated: false, ready: false});
        fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`),
    );
    await page.locator(".model-setup-notice").waitFor();
    const prompt = { element: "button.secondary", label: "Set up model", dialog: "Connect an AI model to continue" };
    await expect.poll(() => focused(page)).toEqual(prompt);
    expect(new Set(await walk(page, "Tab", 6))).toEqual(new Set(["Connect an AI model to continue"]));
    await page.keyboard.type("xyz");
    expect(await draft(page)).toBe("");
    // It has no close gesture.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    expect(await page.locator(".model-setup-notice").count()).toBe(1);

    await page.locator(".model-setup-notice").getByRole("button", { name: "Set up model" }).focus();
    await page.keyboard.press("Enter");
    await page.locator("aside.preferences").waitFor();
    expect((await focused(page)).dialog).toBe("Settings");
    await page.keyboard.press("Escape");
    await page.locator("aside.preferences").waitFor({ state: "detached" });
    // The opener went with the prompt: the focus goes to the composer.
    await expect.poll(() => focused(page)).toEqual(composer);
    await context.close();
  });

  it("the update dialog takes the focus when it opens and gives it back on Escape", async () => {
    const { page, close } = await openReady(`fake.answer("check_for_update", {version: "1.0.7", currentVersion: "1.0.6",
      date: null, notes: "Faster."}); fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`);
    // The manual check from Settings: the dialog opens above Settings and takes the focus from its button.
    await page.keyboard.press("Control+Comma");
    await page.getByRole("button", { name: "Check for updates" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".update-dialog").waitFor();
    await expect.poll(() => focused(page)).toEqual({ element: "button.secondary", label: "Later", dialog: "A Corvane update is available" });
    expect(new Set(await walk(page, "Tab", 5))).toEqual(new Set(["A Corvane update is available"]));
    await page.keyboard.press("Escape");
    await page.locator(".update-dialog").waitFor({ state: "detached" });
    expect(await focused(page)).toEqual({ element: "button.secondary", label: "Check for updates", dialog: "Settings" });
    await page.keyboard.press("Escape");
    await page.locator("aside.preferences").waitFor({ state: "detached" });
    expect(await focused(page)).toEqual(composer);
    await close();
  });
});

describe("controls that go away, in chromium", () => {
  const applied = `fake.answer("get_current_capture", ${filesCapture});
    fake.answer("apply_agent_changes", {status: "Applied", message: "Applied 2 Agent changes after workspace and Hash verification.",
      undoAvailable: true, appliedPaths: ["notes.md", "old.md"], undoGroupId: "g1", remainingChanges: []});
    fake.answer("undo_last", {status: "Undone", message: "Restored 2 filesystem changes from the Agent session.",
      undonePaths: ["notes.md", "old.md"], remainingChanges: []});`;

  async function reviewed(page: Page): Promise<void> {
    const runId = await send(page, "Tidy the notes.");
    await emit(page, "corvane://agent-event", {
      runId, sequence: 1, type: "changes", changes: [change("notes.md", "modified"), change("old.md", "deleted")],
    });
    await page.getByRole("button", { name: "Save selected" }).waitFor();
  }

  it("Apply by Enter leaves the focus on Undo, and Undo by Enter on the composer", async () => {
    const { page, problems, close } = await openReady(applied);
    await reviewed(page);
    await page.getByRole("button", { name: "Save selected" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".chat-dock .inline-message").waitFor();
    await expect.poll(() => focused(page)).toEqual({ element: "button.secondary", label: "Undo", dialog: "" });
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".chat-dock .inline-message").textContent()).toBe(
      "Restored 2 filesystem changes from the Agent session.",
    );
    await expect.poll(() => focused(page)).toEqual(composer);
    expect(problems).toEqual({ violations: [], errors: [] });
    await close();
  });

  it("a collapse toggle hands the focus to its counterpart and back", async () => {
    const { page, close } = await openReady(applied);
    await reviewed(page);
    const card = page.locator(".result-artifact", { hasText: "notes.md" });
    await card.getByRole("button", { name: "Collapse: notes.md" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toEqual({ element: "button.result-collapsed-trigger", label: "Expand: notes.md", dialog: "" });
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toEqual({ element: "button.result-collapse-toggle", label: "Collapse: notes.md", dialog: "" });
    await close();
  });

  it("Stop hands the focus to the composer", async () => {
    const { page, close } = await openReady();
    const runId = await send(page, "Tidy the notes.");
    await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "ready" });
    const stop = page.getByRole("button", { name: "Stop" });
    await stop.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toEqual(composer);
    await page.waitForFunction(() => (window as any).__fake.callsOf("abort_agent").length > 0);
    await close();
  });
});

describe("actions that wait on the core, from the keyboard in chromium", () => {
  /** Records every moment the focus rests on the page's body, from now on. */
  const watchBody = (page: Page) =>
    page.evaluate(() => {
      const seen: string[] = [];
      (window as any).__bodyFocus = seen;
      const check = () => {
        if (document.activeElement === null || document.activeElement === document.body) seen.push(performance.now().toFixed(0));
      };
      document.addEventListener("focusout", () => queueMicrotask(check), true);
      const frame = () => {
        check();
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  const bodyFocus = (page: Page) => page.evaluate(() => (window as any).__bodyFocus as string[]);

  it("typing goes on into the composer when the update offer appears, and the offer stays until it is answered", async () => {
    const { page, close } = await openReady(`fake.defer("check_for_update");`);
    await page.keyboard.type("Tidy the notes");
    // The automatic check runs 4 s after the start; its answer comes while the user types.
    await page.waitForFunction(() => (window as any).__fake.pendingOf("check_for_update").length === 1, null, { timeout: 15_000 });
    await page.evaluate(() => (window as any).__fake.pending("check_for_update").resolve({ version: "1.0.7", currentVersion: "1.0.6",
      notes: "Faster.", publishedAt: null }));
    const notice = page.getByRole("region", { name: "A Corvane update is available" });
    await notice.waitFor();
    await page.keyboard.type(" please");
    // Space and Escape in the composer answer nothing.
    await page.keyboard.press("Escape");
    expect(await draft(page)).toBe("Tidy the notes please");
    expect(await focused(page)).toEqual(composer);
    expect(await notice.count()).toBe(1);
    expect(await page.locator("dialog[open]").count()).toBe(0);

    // Reached from the composer by the keyboard; answered there, it hands the focus back.
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toEqual({ element: "button.primary", label: "Update and restart", dialog: "" });
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toMatchObject({ label: "Later" });
    await page.keyboard.press("Enter");
    await notice.waitFor({ state: "detached" });
    await expect.poll(() => focused(page)).toEqual(composer);
    expect(await draft(page)).toBe("Tidy the notes please");
    await close();
  });

  it("keeps the focus on Save a copy… (out of view at first) while the copy is saved, and after", async () => {
    const { page, close } = await openReady(`fake.answer("get_current_capture", ${filesCapture}); fake.defer("export_review_copy");`);
    const runId = await send(page, "Tidy the notes.");
    const binary = (path: string) => ({ ...change(path, "modified"), contentKind: "binary" });
    await emit(page, "corvane://agent-event", {
      runId, sequence: 1, type: "changes", changes: [binary("archive.zip"), ...["a", "b", "c", "d"].map((name) => change(`${name}.md`, "modified"))],
    });
    const save = page.locator(".result-artifact", { hasText: "archive.zip" }).getByRole("button", { name: "Save a copy…" });
    await save.waitFor();
    // Out of view, above the results the conversation follows, until the keyboard brings it there.
    expect(await save.evaluate((button) => {
      const view = button.closest(".conversation")!.getBoundingClientRect();
      const box = button.getBoundingClientRect();
      return box.bottom <= view.top || box.top >= view.bottom;
    })).toBe(true);
    await save.focus();
    await watchBody(page);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window as any).__fake.pendingOf("export_review_copy").length === 1);
    const saving = { element: "button.secondary", label: "Save a copy…: archive.zip", dialog: "" };
    expect(await focused(page)).toEqual(saving);
    expect(await save.getAttribute("aria-disabled")).toBe("true");
    // A second press while it waits sends nothing.
    await page.keyboard.press("Enter");
    await page.evaluate(() => (window as any).__fake.pending("export_review_copy").resolve("/home/user/archive copy.zip"));
    await expect.poll(() => page.locator(".chat-dock .inline-message").textContent()).toBe(
      "Copy saved to /home/user/archive copy.zip. No existing files were changed.",
    );
    expect(await save.getAttribute("aria-disabled")).toBeNull();
    expect(await focused(page)).toEqual(saving);
    expect(await callsOf(page, "export_review_copy")).toHaveLength(1);
    expect(await bodyFocus(page)).toEqual([]);
    await close();
  });

  it("keeps the focus on Use Current Clipboard until the import dialog takes it, and Tab stays in the dialog", async () => {
    const { page, close } = await openReady(`fake.defer("capture_clipboard");`);
    const button = page.getByRole("button", { name: "Use Current Clipboard" });
    await button.focus();
    await watchBody(page);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window as any).__fake.pendingOf("capture_clipboard").length === 1);
    expect(await focused(page)).toMatchObject({ element: "button.source-sync", dialog: "" });
    const report = (sequence: number, phase: string) => ({
      captureId: 2, sequence, phase, discoveredFiles: 3, discoveredDirectories: 1, totalBytes: 300, totalFiles: 3, completedFiles: 1,
      completedBytes: 100, currentPath: "/home/user/a.md", error: null,
    });
    await emit(page, "corvane://capture-progress", report(1, "copying"));
    await page.locator("dialog.capture-dialog[open]").waitFor();
    await expect.poll(() => focused(page)).toMatchObject({ element: "button.secondary", label: "Cancel import" });
    for (const key of ["Tab", "Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      expect(await focused(page)).toMatchObject({ label: "Cancel import" });
    }
    // A phase that cannot be cancelled keeps the button, and the focus on it.
    await emit(page, "corvane://capture-progress", report(2, "installing"));
    await expect.poll(() => page.locator(".capture-dialog-actions button").getAttribute("aria-disabled")).toBe("true");
    await page.keyboard.press("Tab");
    expect(await focused(page)).toMatchObject({ label: "Cancel import" });
    await page.evaluate(() => (window as any).__fake.pending("capture_clipboard").resolve(2));
    await emit(page, "corvane://captured", { captureId: 2, captureKind: "selection", displayName: "Copied text", byteLength: 10,
      selectedPaths: [], filePaths: [], primaryContentKind: "text", primaryPath: null });
    await emit(page, "corvane://capture-progress", report(3, "completed"));
    await page.locator("dialog.capture-dialog[open]").waitFor({ state: "detached" });
    await expect.poll(() => focused(page)).toEqual(composer);
    expect(await bodyFocus(page)).toEqual([]);
    await close();
  });
});

describe("a window zoomed to 200 % (410 × 300 CSS px), in chromium", () => {
  /** The controls under `selector` that the window cuts off: not wholly inside it, or under something else at their centre. */
  const cutOff = (page: Page, selector: string) =>
    page.evaluate((target) => {
      const cut: string[] = [];
      for (const control of document.querySelectorAll<HTMLElement>(target)) {
        const box = control.getBoundingClientRect();
        const inside = box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
        const top = inside ? document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) : null;
        if (!top || !control.contains(top)) cut.push(control.getAttribute("aria-label") ?? control.textContent ?? "");
      }
      return cut;
    }, selector);

  it("keeps every composer button inside the window, and brings each control of Settings and the picker into it", async () => {
    const { page, problems, close } = await openReady(`fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`);
    await page.setViewportSize({ width: 410, height: 300 });
    await page.getByRole("textbox", { name: "Message Corvane" }).fill("Tidy the notes.");
    expect(await page.locator(".chat-composer button").count()).toBe(2);
    expect(await cutOff(page, ".chat-composer button")).toEqual([]);
    // The page itself never scrolls sideways, so nothing lies beyond its right edge.
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth)).toBe(true);

    // The picker's options, opened from the keyboard.
    await page.locator(".composer-model-trigger").focus();
    await page.keyboard.press("ArrowDown");
    await page.locator(".composer-model-popover").waitFor();
    expect(await cutOff(page, ".composer-model-option")).toEqual([]);
    await page.keyboard.press("Escape");

    // Settings: Tab reaches every control, and each, when focused, is in the window (its panel scrolls).
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    expect(await page.locator("aside.preferences").evaluate((panel) => panel.scrollWidth <= panel.clientWidth)).toBe(true);
    for (let step = 0; step < 60; step++) {
      await page.keyboard.press("Tab");
      const seen = await page.evaluate(() => {
        const active = document.activeElement as HTMLElement;
        active.dataset.zoomSeen = "true";
        return active.outerHTML.slice(0, 80);
      });
      expect(await cutOff(page, "[data-zoom-seen]:focus"), seen).toEqual([]);
    }
    const controls = await page.locator("aside.preferences :is(button, input, select, textarea, summary):not(:disabled)").count();
    expect(await page.locator("aside.preferences [data-zoom-seen]").count()).toBe(controls);
    expect(problems).toEqual({ violations: [], errors: [] });
    await close();
  });
});

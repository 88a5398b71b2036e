// The model picker and the settings in Debian's chromium: real layout for the popover's placement,
// trusted key presses, the provider marks under the page's security policy, and the focus refresh.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { callsOf, openPage, pageRig } from "../support/browser";

const rig = pageRig();

const signedInCore = `
  fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
    currentBuild: null, requiredBuild: null, unsupportedReason: null});
  fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
  for (const name of ["get_language_preference", "set_language_preference", "set_tray_labels", "get_capture_progress",
    "get_selected_model", "set_selected_model", "check_for_update", "opened_urls"]) fake.answer(name, null);
  fake.answer("get_ai_models", {models: [
    {id: "agent", name: "Agent model", description: "", capability: "agent", kind: "anthropic", providerLabel: "Anthropic",
      baseUrl: "https://api.anthropic.com/v1", model: "claude", hasApiKey: true, ready: true},
    {id: "w", name: "Writer", description: "", capability: "text", kind: "custom-openai", providerLabel: "Custom OpenAI-compatible",
      baseUrl: "http://127.0.0.1:9/v1", model: "m", hasApiKey: true, ready: true}],
    cloudAvailable: true, cloudAuthenticated: true, ready: true});
  fake.answer("get_cloud_models", {models: [
    {id: "c1", name: "Cloud One", provider: "Acme", capability: "chat", recommended: false},
    {id: "c2", name: "Cloud Two", provider: "Moonshot AI", capability: "chat", recommended: false}],
    preferences: {chatModelId: "c1", imageModelId: ""}, credits: 5, updatedAt: "now"});
  fake.answer("set_cloud_model", {chatModelId: "c2", imageModelId: ""});
  fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
  fake.answer("get_shortcuts", {useClipboard: "shift+super+Space", newTask: "shift+super+KeyK", openApp: "shift+alt+Space"});
  fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});
  fake.install(window);`;

async function openReady(size = { width: 1280, height: 720 }) {
  const { context, page, problems } = await openPage(rig.browser, rig.server.url, signedInCore);
  await page.setViewportSize(size);
  await page.locator(".composer-model-trigger").waitFor();
  await page.waitForFunction(() => (window as any).__fake.callsOf("get_cloud_models").length > 0);
  return { page, problems, close: () => context.close() };
}

const focusedName = (page: Page) =>
  page.evaluate(() => document.activeElement?.querySelector(".composer-model-option-copy strong")?.textContent ?? null);

async function placement(page: Page) {
  return page.evaluate(() => {
    const trigger = document.querySelector(".composer-model-trigger")!.getBoundingClientRect();
    const popover = document.querySelector(".composer-model-popover") as HTMLElement;
    const box = popover.getBoundingClientRect();
    return {
      trigger: { top: trigger.top, bottom: trigger.bottom, right: trigger.right },
      box: { left: box.left, width: box.width, top: box.top, bottom: box.bottom },
      maxHeight: parseFloat(popover.style.maxHeight),
      inMain: popover.parentElement === document.querySelector("main"),
      viewport: { width: innerWidth, height: innerHeight },
    };
  });
}

describe("the model picker in chromium", () => {
  it("opens over the page below the idle composer, walks its options with trusted keys and gives the focus back", async () => {
    const { page, problems, close } = await openReady();
    await page.locator(".composer-model-trigger").focus();
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-model-option") === true);
    const placed = await placement(page);
    // Over the page, yet inside its main landmark.
    expect(placed.inMain).toBe(true);
    // The idle composer is centred with the trigger in its lower row: more room above, so the
    // popover opens above the trigger.
    const width = Math.min(340, placed.viewport.width - 24);
    expect(placed.box.width).toBeCloseTo(width, 0);
    expect(placed.box.left).toBeCloseTo(Math.min(Math.max(placed.trigger.right - width, 12), placed.viewport.width - width - 12), 0);
    expect(placed.trigger.top).toBeGreaterThan(placed.viewport.height - placed.trigger.bottom);
    expect(placed.box.bottom).toBeCloseTo(placed.trigger.top - 8, 0);
    expect(placed.maxHeight).toBeCloseTo(Math.min(390, placed.trigger.top - 20), 1);

    expect(await focusedName(page)).toBe("claude");
    await page.keyboard.press("ArrowDown");
    expect(await focusedName(page)).toBe("Writer");
    await page.keyboard.press("ArrowDown");
    expect(await focusedName(page)).toBe("Cloud One");
    await page.keyboard.press("End");
    expect(await focusedName(page)).toBe("Writer");
    await page.keyboard.press("Escape");
    expect(await page.locator(".composer-model-popover").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("composer-model-trigger");

    await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => document.activeElement?.classList.contains("composer-model-option") === true);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    expect(await page.locator(".composer-model-popover").count()).toBe(0);
    expect(await page.locator(".composer-model-copy").textContent()).toBe("Cloud Two");
    await page.waitForFunction(() => (window as any).__fake.callsOf("set_cloud_model").length === 1);

    // The marks are inline images the policy allows, and they decode.
    await page.locator(".composer-model-trigger").click();
    await page.locator(".composer-model-popover").waitFor();
    const marks = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLImageElement>(".composer-model-popover img.model-provider-brand")].map((image) => ({
        decoded: image.complete && image.naturalWidth > 0,
        monochrome: image.dataset.monochrome,
        inline: image.src.startsWith("data:image/svg+xml"),
      })),
    );
    expect(marks).toEqual([
      { decoded: true, monochrome: "true", inline: true },
      { decoded: true, monochrome: "true", inline: true },
      { decoded: true, monochrome: "true", inline: true },
    ]);
    expect(await page.locator(".composer-model-popover .model-provider-fallback").count()).toBe(1);
    await page.mouse.click(5, 5);
    expect(await page.locator(".composer-model-popover").count()).toBe(0);
    expect(problems).toEqual({ violations: [], errors: [] });
    await close();
  });

  it("opens above the trigger in a low window and follows a resize", async () => {
    const { page, close } = await openReady({ width: 640, height: 440 });
    await page.locator(".composer-model-trigger").click();
    await page.waitForFunction(() => (document.querySelector(".composer-model-popover") as HTMLElement | null)?.style.visibility === "");
    let placed = await placement(page);
    expect(placed.viewport.height - placed.trigger.bottom - 20).toBeLessThan(260);
    expect(placed.box.bottom).toBeCloseTo(placed.trigger.top - 8, 0);
    expect(placed.maxHeight).toBeCloseTo(Math.min(390, Math.max(placed.trigger.top - 20, 0)), 1);
    expect(placed.box.left + placed.box.width).toBeLessThanOrEqual(640 - 12 + 0.5);
    expect(await page.evaluate(() => (document.querySelector(".composer-model-popover") as HTMLElement).style.top)).toBe("");
    await page.setViewportSize({ width: 1200, height: 800 });
    // The popover follows the trigger to its new place in the larger window.
    await page.waitForFunction(() => {
      const trigger = document.querySelector(".composer-model-trigger")!.getBoundingClientRect();
      const popover = document.querySelector(".composer-model-popover") as HTMLElement;
      return Math.abs(popover.getBoundingClientRect().bottom - (trigger.top - 8)) < 0.5 && popover.offsetWidth === 340;
    });
    placed = await placement(page);
    expect(placed.box.left).toBeCloseTo(Math.min(Math.max(placed.trigger.right - 340, 12), 1200 - 340 - 12), 0);
    expect(placed.maxHeight).toBeCloseTo(Math.min(390, placed.trigger.top - 20), 1);
    await close();
  });
});

describe("the cloud catalog on focus in chromium", () => {
  it("refreshes quietly when the window gains focus", async () => {
    const { page, close } = await openReady();
    const before = await page.evaluate(() => (window as any).__fake.callsOf("get_cloud_models").length);
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    await page.waitForFunction((count) => (window as any).__fake.callsOf("get_cloud_models").length === count + 1, before);
    await close();
  });
});

const signedOutCore = (language: string) => `
  fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
    currentBuild: null, requiredBuild: null, unsupportedReason: null});
  fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
  for (const name of ["set_language_preference", "set_tray_labels", "get_capture_progress", "get_selected_model",
    "set_selected_model", "check_for_update", "opened_urls"]) fake.answer(name, null);
  fake.answer("get_language_preference", "${language}");
  fake.answer("get_ai_models", {models: [
    {id: "agent", name: "Agent model", description: "", capability: "agent", kind: "openai", providerLabel: "OpenAI",
      baseUrl: "http://127.0.0.1:9/v1", model: "gpt", hasApiKey: true, ready: true},
    {id: "w", name: "Writer", description: "Long documents", capability: "text", kind: "custom-openai",
      providerLabel: "Custom OpenAI-compatible", baseUrl: "http://127.0.0.1:9/v1", model: "m", hasApiKey: true, ready: true}],
    cloudAvailable: true, cloudAuthenticated: false, ready: true});
  fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
  fake.answer("get_shortcuts", {useClipboard: "shift+super+Space", newTask: "shift+super+KeyK", openApp: "shift+alt+Space"});
  fake.answer("get_storage_usage", {cacheBytes: 1843200, totalBytes: 73400320});
  fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});
  fake.install(window);`;

describe("the settings panel in a small window", () => {
  const sizes = [
    { width: 600, height: 440 },
    { width: 640, height: 440 },
  ];
  it.each(["en", "zh", "de", "fr", "es", "pt"])("stays whole inside the window in %s", async (language) => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, signedOutCore(language), {
      viewport: sizes[0],
    });
    await page.locator(".chat-composer").waitFor();
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    // Every disclosure open, so its text is laid out too.
    await page.evaluate(() => document.querySelectorAll<HTMLDetailsElement>("aside.preferences details").forEach((details) => (details.open = true)));
    for (const size of sizes) {
      await page.setViewportSize(size);
      const fit = await page.evaluate(() => {
        const panel = document.querySelector("aside.preferences") as HTMLElement;
        const box = panel.getBoundingClientRect();
        const outside = [...panel.querySelectorAll<HTMLElement>("*")]
          .filter((element) => {
            const rect = element.getBoundingClientRect();
            return rect.width > 0 && (rect.left < box.left - 0.5 || rect.right > box.right + 0.5);
          })
          .map((element) => `${element.tagName.toLowerCase()}.${element.className}: ${element.textContent?.slice(0, 30)}`);
        return {
          box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom },
          window: { width: innerWidth, height: innerHeight },
          sideways: panel.scrollWidth - panel.clientWidth,
          outside,
        };
      });
      expect(fit.box.left, `${size.width}`).toBeGreaterThanOrEqual(0);
      expect(fit.box.top).toBeGreaterThanOrEqual(0);
      expect(fit.box.right, `${size.width}`).toBeLessThanOrEqual(fit.window.width);
      expect(fit.box.bottom).toBeLessThanOrEqual(fit.window.height);
      expect(fit.sideways, `${size.width}`).toBe(0);
      expect(fit.outside, `${size.width}`).toEqual([]);
    }
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

describe("the picker's choice at load in chromium", () => {
  const core = `
    fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
      currentBuild: null, requiredBuild: null, unsupportedReason: null});
    fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
    for (const name of ["get_language_preference", "set_language_preference", "set_tray_labels", "get_capture_progress",
      "set_selected_model", "check_for_update", "opened_urls", "prepare_agent"]) fake.answer(name, null);
    fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
    fake.answer("get_shortcuts", {useClipboard: "", newTask: "", openApp: ""});
    fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});
    fake.install(window);`;
  const models = {
    models: [
      { id: "agent", name: "Agent model", description: "", capability: "agent", kind: "anthropic", providerLabel: "Anthropic",
        baseUrl: "https://api.anthropic.com/v1", model: "claude", hasApiKey: true, ready: true },
      { id: "w", name: "Writer", description: "", capability: "text", kind: "custom-openai", providerLabel: "Custom OpenAI-compatible",
        baseUrl: "http://127.0.0.1:9/v1", model: "m", hasApiKey: true, ready: true },
    ],
    cloudAvailable: false, cloudAuthenticated: false, ready: true,
  };
  // A stored choice whose model has since been removed.
  const answers = { get_ai_models: models, get_selected_model: "configured:text:removed" };

  it.each([
    ["the stored choice first", ["get_selected_model", "get_ai_models"]],
    ["the models first", ["get_ai_models", "get_selected_model"]],
  ] as const)("replaces a choice no longer offered whichever answer comes first: %s", async (_, order) => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, core);
    for (const name of order) {
      await page.waitForFunction((command) => (window as any).__fake.pendingOf(command).length === 1, name);
      await page.evaluate(([command, value]) => (window as any).__fake.pending(command).resolve(value), [name, answers[name]] as const);
    }
    await expect.poll(() => page.locator(".composer-model-copy").textContent()).toBe("claude");
    await page.locator(".chat-composer textarea").fill("Shorten it");
    expect(await page.locator('.composer-send[data-mode="send"]').isEnabled()).toBe(true);
    await expect.poll(async () => (await callsOf(page, "set_selected_model")).at(-1)).toEqual({ value: "configured:agent:agent" });
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

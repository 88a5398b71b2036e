// Redrawing large image previews in Debian's chromium, on the served page under its security
// policy, with images made at test time: a 4000 × 2000 noise canvas, and PNGs padded with a private
// chunk to data addresses of an exact length. And the marks of changed white space in a diff.
import { buildSync } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { languageEntry, translatorFor } from "../../src/i18n";
import { callsOf, emit, launchChromium, openPage, servePage, uiDir, type PageServer } from "../support/browser";

let server: PageServer;
let browser: Browser;
let page: Page;
let closeContext: () => Promise<void>;

// The redraw and the PNG helpers as one script that defines window.__review.
const reviewScript = buildSync({
  stdin: {
    contents: `export { shrinkImageDataUrl } from "./src/review/review";
      export { padPng, toBase64 } from "./tests/support/png";`,
    resolveDir: uiDir,
    loader: "ts",
  },
  bundle: true,
  write: false,
  format: "iife",
  globalName: "__review",
  target: "es2022",
}).outputFiles[0].text;

beforeAll(async () => {
  server = await servePage();
  browser = await launchChromium();
  const opened = await openPage(browser, server.url, `${reviewScript}; window.__review = __review;`);
  page = opened.page;
  closeContext = () => opened.context.close();
  await page.waitForFunction(() => (window as any).__review !== undefined);
});

afterAll(async () => {
  await closeContext?.();
  await browser?.close();
  await server?.close();
});

interface Outcome {
  unchanged: boolean;
  type: string;
  width: number;
  height: number;
  inputLength: number;
}

/**
 * Draws a canvas (noise, or one colour when `noise` is false), encodes it as PNG, pads the file
 * to `bytes` bytes or its address to `chars` characters (with blanks after the Base64, which
 * decoders skip), shrinks the address and measures what came back.
 */
function shrinkIn(target: Page, fixture: { width: number; height: number; noise: boolean; bytes?: number; chars?: number }): Promise<Outcome> {
  return target.evaluate(async ({ width, height, noise, bytes, chars }) => {
    const review = (window as any).__review;
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d")!;
    if (noise) {
      const pixels = context.createImageData(width, height);
      for (let i = 0; i < pixels.data.length; i += 65536) crypto.getRandomValues(pixels.data.subarray(i, i + 65536));
      for (let i = 3; i < pixels.data.length; i += 4) pixels.data[i] = 255;
      context.putImageData(pixels, 0, 0);
    } else {
      context.fillStyle = "#3a7";
      context.fillRect(0, 0, width, height);
    }
    const blob: Blob = await new Promise((done) => canvas.toBlob((b) => done(b!), "image/png"));
    let png = new Uint8Array(await blob.arrayBuffer());
    const prefix = "data:image/png;base64,";
    if (chars !== undefined) png = review.padPng(png, Math.floor((chars - prefix.length) / 4) * 3);
    else if (bytes !== undefined) png = review.padPng(png, bytes);
    let url = prefix + review.toBase64(png);
    if (chars !== undefined) url = url.padEnd(chars, " ");
    const result: string = await review.shrinkImageDataUrl(url);
    const image = new Image();
    image.src = result;
    await image.decode();
    return {
      unchanged: result === url,
      type: result.slice(5, result.indexOf(";")),
      width: image.naturalWidth,
      height: image.naturalHeight,
      inputLength: url.length,
    };
  }, fixture);
}

describe("redrawing previews in chromium", () => {
  it("turns a 4000 × 2000 noise image into 1400 × 700 WebP", async () => {
    const outcome = await shrinkIn(page, { width: 4000, height: 2000, noise: true });
    expect(outcome).toMatchObject({ unchanged: false, type: "image/webp", width: 1400, height: 700 });
  });

  it.each([
    { name: "an address one character short of the limit, however wide", width: 1500, height: 2, chars: 2_097_151, unchanged: true, size: [1500, 2] },
    { name: "an address at the limit wider than 1400 px", width: 1500, height: 2, chars: 2_097_152, unchanged: false, size: [1400, 2] },
    { name: "an address at the limit of a 1000 × 800 image under 2 MiB", width: 1000, height: 800, chars: 2_097_152, unchanged: true, size: [1000, 800] },
  ])("keeps or redraws $name", async ({ width, height, chars, unchanged, size }) => {
    const outcome = await shrinkIn(page, { width, height, noise: false, chars });
    expect(outcome.inputLength).toBe(chars);
    expect(outcome.unchanged).toBe(unchanged);
    expect([outcome.width, outcome.height]).toEqual(size);
    if (!unchanged) expect(outcome.type).toBe("image/webp");
  });

  it("redraws a 1000 × 800 image of 2 MiB at its own size", async () => {
    const outcome = await shrinkIn(page, { width: 1000, height: 800, noise: false, bytes: 2_097_152 });
    expect(outcome).toMatchObject({ unchanged: false, type: "image/webp", width: 1000, height: 800 });
  });

  it("keeps an address whose bytes are no image and rejects one that is no Base64", async () => {
    const results = await page.evaluate(async () => {
      const review = (window as any).__review;
      const garbage = `data:image/png;base64,${"QUJD".repeat(600_000)}`;
      const kept = (await review.shrinkImageDataUrl(garbage)) === garbage;
      const broken = await review.shrinkImageDataUrl(`data:image/png;base64,${"%".repeat(2_100_000)}`).then(
        () => "resolved",
        () => "rejected",
      );
      return { kept, broken };
    });
    expect(results).toEqual({ kept: true, broken: "rejected" });
  });
});


const reviewCore = (diffs: string) => `
    fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
      currentBuild: null, requiredBuild: null, unsupportedReason: null});
    fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
    for (const name of ["get_language_preference", "set_language_preference", "set_tray_labels", "get_capture_progress",
      "get_selected_model", "set_selected_model", "check_for_update", "prepare_agent", "follow_up_agent"]) fake.answer(name, null);
    fake.answer("get_ai_models", {models: [{id: "agent", name: "Agent model", description: "", capability: "agent",
      kind: "openai", providerLabel: "OpenAI", baseUrl: "http://127.0.0.1:9/v1", model: "gpt", hasApiKey: true,
      ready: true}], cloudAvailable: false, cloudAuthenticated: false, ready: true});
    fake.answer("get_workspace_access", {enabled: true, noticeShown: true});
    fake.answer("get_shortcuts", {useClipboard: "", newTask: "", openApp: ""});
    fake.answer("get_current_capture", {captureId: 1, captureKind: "files", displayName: "notes", byteLength: 30,
      selectedPaths: ["."], filePaths: ["word.txt", "spaces.txt", "newline.txt"]});
    ${diffs}
    fake.install(window);`;

const textChange = (path: string, original: string, proposed: string) => ({
  path, kind: "modified", contentKind: "text", originalHash: "a".repeat(64), proposedHash: "b".repeat(64),
  byteLength: proposed.length, originalText: original, proposedText: proposed,
});

/** Sends an instruction and hands the page the agent's changes. */
async function reviewChanges(opened: Page, changes: object[]): Promise<void> {
  await opened.locator(".chat-composer").waitFor();
  await opened.waitForFunction(() => (window as any).__fake.callsOf("listen").length >= 6);
  await opened.locator(".chat-composer textarea").fill("Fix the notes.");
  await opened.keyboard.press("Enter");
  await expect.poll(async () => (await callsOf(opened, "follow_up_agent")).length).toBe(1);
  const runId = (await callsOf(opened, "prepare_agent"))[0].runId;
  await emit(opened, "corvane://agent-event", { runId, sequence: 1, type: "changes", changes });
}

describe("a large text diff in chromium", () => {
  // About 1 MiB of lines of words, with one word in a hundred replaced: the spans as a word diff
  // answers them, many of them adjacent spans of one kind. Made in the page, kept as window.__spans.
  const words = 170_000;
  const diff = `const spans = [];
    for (let word = 0; word < ${words}; word++) {
      const end = word % 12 === 11 ? "\\n" : " ";
      if (word % 100 === 37) spans.push({kind: "delete", text: "old" + word}, {kind: "insert", text: "new" + word}, {kind: "equal", text: end});
      else spans.push({kind: "equal", text: "word" + word}, {kind: "equal", text: end});
    }
    window.__spans = spans;
    fake.respond("diff_agent_change", () => ({ok: true, value: spans}));`;
  const spanCount = words * 2 + Math.ceil(words / 100);

  it("draws far fewer elements than spans, and scrolling draws the rest with the spans' text in order", async () => {
    const { context, page: opened, problems } = await openPage(
      browser, server.url,
      reviewCore(diff),
      { viewport: { width: 820, height: 900 } },
    );
    await reviewChanges(opened, [textChange("word.txt", "x", "y")]);
    await opened.locator(".result-artifact pre.diff").waitFor();

    const count = () => opened.evaluate(() => document.querySelector("pre.diff")!.querySelectorAll("*").length);
    // The drawn chunks' text (without the marks of changed white space): whether each is found in
    // the spans' text joined, in order, after the one before, and whether all of it is that text.
    const drawnText = () =>
      opened.evaluate(() => {
        const joined = (window as any).__spans.map((span: { text: string }) => span.text).join("");
        const texts = [...document.querySelectorAll('pre.diff .diff-chunk[data-drawn="true"]')].map((chunk) => {
          const copy = chunk.cloneNode(true) as HTMLElement;
          for (const mark of copy.querySelectorAll(".diff-whitespace")) mark.remove();
          return copy.textContent!;
        });
        let from = 0;
        const inOrder = texts.every((text) => {
          const at = joined.indexOf(text, from);
          from = at + text.length;
          return text !== "" && at >= 0;
        });
        const whole = document.querySelector("pre.diff")!.cloneNode(true) as HTMLElement;
        for (const mark of whole.querySelectorAll(".diff-whitespace")) mark.remove();
        return { chunks: texts.length, inOrder, whole: whole.textContent === joined };
      });
    const first = await count();
    expect(first).toBeLessThan(spanCount / 20);
    // What is drawn at first is a few chunks of it, in order.
    expect(await drawnText()).toMatchObject({ inOrder: true, whole: false });

    // Scrolling down draws the chunks that come into view, until every chunk is drawn.
    const lefts: number[] = [];
    for (let step = 0; step < 1000; step++) {
      const left = await opened.evaluate(() => {
        const pending = document.querySelector<HTMLElement>('pre.diff .diff-chunk[data-drawn="false"]');
        pending?.scrollIntoView({ block: "center" });
        return document.querySelectorAll('pre.diff .diff-chunk[data-drawn="false"]').length;
      });
      lefts.push(left);
      if (left === 0) break;
      await opened.waitForFunction(
        (before) => document.querySelectorAll('pre.diff .diff-chunk[data-drawn="false"]').length < before, left);
    }
    expect(lefts.slice(-5)).toContain(0);
    expect(await drawnText()).toMatchObject({ whole: true });
    // Even drawn whole, merged runs keep it far below one element per span.
    expect(await count()).toBeLessThan(spanCount / 5);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  }, 480_000);
});

describe("changed white space in chromium", () => {
  // The core's word diffs of the three changes.
  const core = reviewCore(`const diffs = {
      "tomorow": [{kind: "delete", text: "tomorow"}, {kind: "insert", text: "tomorrow\\n"}],
      "a  \\nb": [{kind: "equal", text: "a"}, {kind: "delete", text: "  "}, {kind: "equal", text: "\\nb"}],
      "x": [{kind: "equal", text: "x"}, {kind: "insert", text: "\\n"}],
    };
    fake.respond("diff_agent_change", (args) => ({ok: true, value: diffs[args.original]}));`);

  it("marks inserted and deleted line breaks and line-ending spaces in their colour, and says when only they change", async () => {
    const en = translatorFor(languageEntry("en"));
    const { context, page: opened, problems } = await openPage(browser, server.url, core, { viewport: { width: 820, height: 900 } });
    await reviewChanges(opened, [
      textChange("word.txt", "tomorow", "tomorrow\n"), textChange("spaces.txt", "a  \nb", "a\nb"), textChange("newline.txt", "x", "x\n"),
    ]);
    await opened.locator(".result-artifact pre.diff").nth(2).waitFor();

    const cards = await opened.evaluate(() =>
      [...document.querySelectorAll(".result-artifact")].map((card) => ({
        path: card.querySelector("header code")!.textContent,
        note: card.querySelector(".diff-note")?.textContent ?? null,
        marks: [...card.querySelectorAll<HTMLElement>("pre.diff .diff-whitespace")].map((mark) => {
          const box = mark.getBoundingClientRect();
          const span = mark.parentElement!;
          return {
            text: mark.textContent,
            kind: span.dataset.kind,
            shown: box.width > 0 && box.height > 0,
            // Drawn in its span's colour, which is not the diff's plain text colour.
            coloured:
              getComputedStyle(mark).color === getComputedStyle(span).color &&
              getComputedStyle(span).color !== getComputedStyle(card.querySelector("pre.diff")!).color,
          };
        }),
      })),
    );
    const mark = (text: string, kind: string) => ({ text, kind, shown: true, coloured: true });
    expect(cards).toEqual([
      { path: "word.txt", note: null, marks: [mark("↵", "insert")] },
      { path: "spaces.txt", note: en("conversation.whitespaceOnly"), marks: [mark("··", "delete")] },
      { path: "newline.txt", note: en("conversation.whitespaceOnly"), marks: [mark("↵", "insert")] },
    ]);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

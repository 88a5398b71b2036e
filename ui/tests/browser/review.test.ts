// Redrawing large image previews in Debian's chromium, on the served page under its security
// policy, with images made at test time: a 4000 × 2000 noise canvas, and PNGs padded with a private
// chunk to data addresses of an exact length.
import { buildSync } from "esbuild";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, openPage, servePage, uiDir, type PageServer } from "../support/browser";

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


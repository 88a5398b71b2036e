// The review in the real app under Xvfb with the real core: the stand-in runtime plays a scenario
// that changes a text file and an image of a captured folder; the page shows the word diff and the
// image pair (the large result redrawn smaller by WebKit), applies the selection to the folder,
// undoes it and saves a review copy through the test build's save dialog answer.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { appAvailable, endedAfterEachTest, makeHome, scenarioRuntime, scenarioTurn, skipReason, startApp } from "../support/app";
import { encodePng, noisePixels, toBase64 } from "../support/png";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();

const agentModel = {
  id: "agent", name: "Agent model", description: "Plans the task, uses tools, and decides when a specialist model helps.",
  capability: "agent", kind: "custom-openai", baseUrl: "http://127.0.0.1:9/v1", model: "stand-in", apiKey: "sk-test-key",
};

const deflate = (raw: Uint8Array) => new Uint8Array(deflateSync(raw));
const text = (selector: string) => `return document.querySelector(${JSON.stringify(selector)})?.textContent ?? "";`;
const click = (selector: string) => `document.querySelector(${JSON.stringify(selector)}).click(); return null;`;
const buttonByText = (label: string) =>
  `[...document.querySelectorAll("button")].find((b) => b.textContent === ${JSON.stringify(label)})`;

describe.skipIf(!appAvailable)("the review in the real app", () => {
  it("shows the word diff and the image pair, applies, undoes and saves a review copy", async () => {
    const home = makeHome();
    homes.push(home);
    const source = join(home, "source");
    mkdirSync(source);
    const before = "The quick brown fox jumps.\nSecond line stays.\n";
    const after = "The quick red fox jumps.\nSecond line stays.\n";
    writeFileSync(join(source, "notes.txt"), before);
    const smallPicture = encodePng(8, 8, new Uint8Array(8 * 8 * 3).fill(200), deflate);
    writeFileSync(join(source, "pic.png"), smallPicture);
    // 2000 × 1000 pixels of noise: an address of several MiB that the page redraws at 1400 × 700.
    const largePicture = encodePng(2000, 1000, noisePixels(2000 * 1000 * 3), deflate);
    const resources = scenarioRuntime(home, [
      { step: "write", path: "notes.txt", text: after },
      { step: "write", path: "pic.png", base64: toBase64(largePicture) },
    ]);

    const run = await startApp({ home, keyring: true, env: { LANGUAGE: "en" }, args: ["--resource-dir", resources] });
    runs.push(run);
    await run.waitFor(`return document.querySelector("main.shell") !== null;`);
    const saved = await scenarioTurn(run, {
      source: { paths: [source] }, instruction: "Make the fox red", model: agentModel, results: 2,
    });
    expect(saved.ready).toBe(true);

    // The word diff of the text file.
    const spans = await run.evaluate<Array<[string, string]>>(
      `return [...document.querySelectorAll(".result-artifact pre.diff [data-kind]")].map((s) => [s.dataset.kind, s.textContent]);`,
    );
    expect(spans.filter(([kind]) => kind === "delete").map(([, t]) => t.trim())).toEqual(["brown"]);
    expect(spans.filter(([kind]) => kind === "insert").map(([, t]) => t.trim())).toEqual(["red"]);
    expect(spans.map(([, t]) => t).join("")).toContain("Second line stays.");

    // The image pair: the original as the core sent it, the result redrawn at 1400 px.
    await run.waitFor(`return [...document.querySelectorAll(".image-review-pair img")].every((img) => img.complete && img.naturalWidth > 0)
      && document.querySelectorAll(".image-review-pair img").length === 2;`);
    const images = await run.evaluate<Array<{ alt: string; width: number; height: number; src: string; length: number }>>(
      `return [...document.querySelectorAll(".image-review-pair figure img")].map((img) => ({ alt: img.alt,
        width: img.naturalWidth, height: img.naturalHeight, src: img.src.slice(0, 22), length: img.src.length }));`,
    );
    expect(images.map((image) => [image.alt, image.width, image.height])).toEqual([
      ["Original pic.png", 8, 8],
      ["Result pic.png", 1400, 700],
    ]);
    expect(images[1].src).toMatch(/^data:image\/(webp|png);base64,/);
    expect(images[1].length).toBeLessThan(toBase64(largePicture).length);

    // Apply both, then undo.
    expect(await run.evaluate(text(".turn-results-actions button.primary.apply"))).toBe("Save selected");
    await run.evaluate(click(".turn-results-actions button.primary.apply"));
    await run.waitFor(`return document.querySelector(".turn-results-actions > span")?.textContent === "Done";`);
    expect(await run.evaluate(text(".inline-message"))).toBe("Applied 2 Agent changes after workspace verification.");
    expect(readFileSync(join(source, "notes.txt"), "utf8")).toBe(after);
    expect(Buffer.compare(readFileSync(join(source, "pic.png")), Buffer.from(largePicture))).toBe(0);

    await run.evaluate(`${buttonByText("Undo")}.click(); return null;`);
    await run.waitFor(`return document.querySelector(".inline-message")?.textContent === "Restored 2 filesystem changes from the Agent session.";`);
    expect(readFileSync(join(source, "notes.txt"), "utf8")).toBe(before);
    expect(Buffer.compare(readFileSync(join(source, "pic.png")), Buffer.from(smallPicture))).toBe(0);

    // A review copy of the result, saved where the test's dialog answer says.
    const destination = join(home, "saved-pic.png");
    await run.hook({ saveDialog: { mode: "path", path: destination } });
    await run.waitFor(`return ${buttonByText("Save a copy…")} !== undefined && ${buttonByText("Save a copy…")}.getAttribute("aria-disabled") !== "true";`);
    await run.evaluate(`${buttonByText("Save a copy…")}.click(); return null;`);
    await run.waitFor(`return document.querySelector(".inline-message")?.textContent.startsWith("Copy saved to ");`);
    expect(await run.evaluate(text(".inline-message"))).toBe(`Copy saved to ${destination}. No existing files were changed.`);
    // The dialog was asked for the action's title, starting in the original's folder.
    expect(await run.hook({ saveDialog: "asked" })).toEqual([{ fileName: "pic-copy.png", title: "Save a copy", folder: source }]);
    expect(Buffer.compare(readFileSync(destination), Buffer.from(largePicture))).toBe(0);

    // A second save to the same place never replaces the file.
    await run.evaluate(`${buttonByText("Save a copy…")}.click(); return null;`);
    await run.waitFor(`return document.querySelector(".inline-message")?.textContent.startsWith("That file already exists");`);
    expect(existsSync(destination)).toBe(true);
    expect(Buffer.compare(readFileSync(destination), Buffer.from(largePicture))).toBe(0);
  });
});

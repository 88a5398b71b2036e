// The page's look as WebKitGTK draws it in the real app under Xvfb: the import dialog keeps its
// content's height at every window size, and the settings panel's selects are drawn by the page
// like its fields in both schemes, not by the GTK theme.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { appAvailable, endedAfterEachTest, makeHome, skipReason, startApp } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();


interface DialogBox {
  height: number;
  top: number;
  bottom: number;
  /** From the dialog's top edge to its first row, and from its last row to its bottom edge. */
  above: number;
  below: number;
  /** The space between each two rows. */
  gaps: number[];
  window: number;
}

const measureDialog = `
  const dialog = document.querySelector("dialog.capture-dialog");
  const box = dialog.getBoundingClientRect();
  const rows = [...dialog.children].map((row) => row.getBoundingClientRect());
  return {
    height: box.height, top: box.top, bottom: innerHeight - box.bottom,
    above: rows[0].top - box.top, below: box.bottom - rows.at(-1).bottom,
    gaps: rows.slice(1).map((row, index) => row.top - rows[index].bottom),
    window: innerHeight,
  };`;

describe.skipIf(!appAvailable)("the page's look in the real app", () => {
  it("keeps the import dialog as tall as its content, centred, in a tall and in the smallest window", async () => {
    const run = await startApp({ env: { LANGUAGE: "en" } });
    runs.push(run);
    homes.push(run.home);
    await run.waitFor(`return document.querySelector("main.shell") !== null && document.querySelector('[role="alertdialog"]') === null
      && !document.querySelector(".chat-composer textarea").disabled;`);
    // A long capture: the copying report stays the newest, so the dialog stays open.
    const report = {
      captureId: 90, sequence: 1, phase: "copying", discoveredFiles: 4000, discoveredDirectories: 120, totalBytes: 734003200,
      totalFiles: 4000, completedFiles: 1200, completedBytes: 220200960,
      currentPath: `/home/user/${"deeply/nested/".repeat(12)}notes.md`, error: null,
    };
    await run.evaluate(`window.__corvane_receive__("corvane://capture-progress", ${JSON.stringify(JSON.stringify(report))}); return null;`);
    await run.waitFor(`return document.querySelector("dialog.capture-dialog").open;`);

    const boxes: DialogBox[] = [];
    for (const [width, height] of [[1000, 780], [600, 440]]) {
      await run.resizePage(width, height);
      boxes.push(await run.evaluate<DialogBox>(measureDialog));
    }
    for (const box of boxes) {
      // 24 px padding and a 1 px border round the rows, 20 px between them: nothing spreads them.
      expect(box.above, JSON.stringify(box)).toBeCloseTo(25, 0);
      expect(box.below, JSON.stringify(box)).toBeCloseTo(25, 0);
      for (const gap of box.gaps) expect(gap, JSON.stringify(box)).toBeCloseTo(20, 0);
      expect(box.height).toBeLessThanOrEqual(box.window - 32);
      expect(Math.abs(box.top - box.bottom), JSON.stringify(box)).toBeLessThanOrEqual(1);
    }
    // The same content is the same height in both windows.
    expect(Math.abs(boxes[0].height - boxes[1].height)).toBeLessThanOrEqual(1);
    expect(boxes[0].height).toBeLessThan(boxes[0].window / 2);
  });

  const schemes = [
    { scheme: "light", dark: false, foreground: "rgb(19, 25, 33)", background: "rgb(248, 250, 253)", border: "rgb(217, 223, 230)", brand: "rgb(48, 97, 216)" },
    { scheme: "dark", dark: true, foreground: "rgb(241, 244, 247)", background: "rgb(7, 11, 19)", border: "rgb(41, 49, 61)", brand: "rgb(107, 154, 255)" },
  ];
  it.each(schemes)("draws the settings panel's selects as the page's own fields in the $scheme scheme", async ({ dark, foreground, background, border, brand }) => {
    const home = makeHome();
    homes.push(home);
    // The desktop's appearance as GTK reads it.
    mkdirSync(join(home, "xdg", "config", "gtk-3.0"), { recursive: true });
    writeFileSync(join(home, "xdg", "config", "gtk-3.0", "settings.ini"), `[Settings]\ngtk-application-prefer-dark-theme=${dark}\n`);
    const run = await startApp({ home, env: { LANGUAGE: "en" } });
    runs.push(run);
    // The first load has run once the page asks for a model; the tray's Settings… then opens the panel.
    await run.waitFor(`return document.querySelector(".model-setup-notice") !== null;`);
    expect(await run.evaluate(`return matchMedia("(prefers-color-scheme: dark)").matches;`)).toBe(dark);
    await run.evaluate(`window.__corvane_receive__("corvane://open-settings", "null"); return null;`);
    await run.waitFor(`return document.querySelectorAll("aside.preferences select").length > 0;`);

    const selects = await run.evaluate<Array<Record<string, string>>>(`
      return [...document.querySelectorAll("aside.preferences select")].map((select) => {
        const style = getComputedStyle(select);
        return { appearance: style.appearance, color: style.color, background: style.backgroundColor,
          border: style.borderTopColor + " " + style.borderTopWidth + " " + style.borderTopStyle,
          arrow: style.backgroundImage.includes("linear-gradient") ? "drawn" : "none" };
      });`);
    // The model's provider, the language and the three shortcuts.
    expect(selects.length).toBeGreaterThanOrEqual(5);
    for (const select of selects)
      expect(select).toEqual({ appearance: "none", color: foreground, background, border: `${border} 1px solid`, arrow: "drawn" });

    // Focus: the accent border and the 2 px ring.
    const focused = await run.evaluate<Record<string, string>>(`
      const select = document.querySelector('aside.preferences section[data-section="language"] select');
      select.focus();
      const style = getComputedStyle(select);
      return { border: style.borderTopColor, outline: style.outlineWidth + " " + style.outlineStyle };`);
    expect(focused).toEqual({ border: brand, outline: "2px solid" });
  });
});

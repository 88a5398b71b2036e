// The page's look in Debian's chromium: every view with the fake core in light and dark at each
// width step, against kept reference shots; every class the views use has a rule; reduced motion
// stops the spinners only; turns far from view are not laid out.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { emit, openPage, pageRig } from "../support/browser";
import { classesWithoutRule, classUseScript, matchReference, pinnedFontConfig } from "../support/look";
import { pageStates, send } from "../support/pageStates";

const rig = pageRig({ env: { FONTCONFIG_FILE: pinnedFontConfig() } });

const modal = new Set(["platform-gate", "storage-gate", "security-notice", "model-setup", "capture", "settings"]);
// A dialog over the window is shot at the widest and the narrowest width only.
const fixtures = Object.entries(pageStates).map(([name, state]) => ({ name, ...state, modal: modal.has(name) }));
type Fixture = (typeof fixtures)[number];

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

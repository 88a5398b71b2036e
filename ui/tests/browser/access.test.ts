// The page's main states checked by axe-core (WCAG 2.1 A and AA, and its best practices) in Debian's
// chromium, in the light and the dark scheme at the widest and the narrowest window: no serious or
// critical violation. Also what the page says through its live regions, and how much.
import axe from "axe-core";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { emit, openPage, pageRig } from "../support/browser";
import { change, core, filesCapture, pageStates, ready, send, type PageState } from "../support/pageStates";

const rig = pageRig();

const signedIn = core(`
  fake.answer("get_ai_models", {models: [{id: "agent", name: "Agent model", description: "", capability: "agent",
    kind: "corvane-cloud", providerLabel: "Corvane Cloud", baseUrl: "", model: "", hasApiKey: false, ready: true}],
    cloudAvailable: true, cloudAuthenticated: true, ready: true});
  fake.answer("get_cloud_models", {models: [
    {id: "c1", name: "Cloud One", provider: "Acme", capability: "chat", recommended: true},
    {id: "i1", name: "Painter", provider: "Acme", capability: "image", recommended: false}],
    preferences: {chatModelId: "c1", imageModelId: "i1"}, credits: 5, updatedAt: "now"});
  fake.answer("get_storage_usage", {cacheBytes: 1843200, totalBytes: 73400320});`);

async function openSettings(page: Page): Promise<void> {
  await ready(page);
  await page.keyboard.press("Control+Comma");
  await page.locator("aside.preferences").waitFor();
}

/** The states the page's own look test does not take, built on the same core. */
const moreStates: Record<string, PageState> = {
  answered: {
    core: core(""),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Explain the notes.");
      await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "text_delta", text: "The notes list **three** fixes." });
      await emit(page, "corvane://agent-event", { runId, sequence: 2, type: "changes", changes: [] });
      await page.locator('.conversation-turn[data-state="complete"]').waitFor();
    },
  },
  "applied-unticked": {
    core: core(`fake.answer("get_current_capture", ${filesCapture});
      fake.answer("apply_agent_changes", {status: "ReviewReady",
      message: "Applied 1 Agent change after workspace and Hash verification.", undoAvailable: true,
      appliedPaths: ["notes.md"], undoGroupId: "g1", remainingChanges: [${JSON.stringify(change("old.md", "deleted"))}]});`),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Tidy the notes.");
      await emit(page, "corvane://agent-event", {
        runId, sequence: 1, type: "changes", changes: [change("notes.md", "modified"), change("old.md", "deleted")],
      });
      await page.locator(".result-artifact", { hasText: "old.md" }).locator('input[type="checkbox"]').click();
      await page.getByRole("button", { name: "Save selected" }).click();
      await page.getByRole("button", { name: "Undo" }).waitFor();
    },
  },
  // axe judges the contrast of what is in view only: the unticked card is brought there.
  "review-unticked": {
    core: core(`fake.answer("get_current_capture", ${filesCapture});`),
    drive: async (page) => {
      await ready(page);
      const runId = await send(page, "Tidy the notes.");
      await emit(page, "corvane://agent-event", {
        runId, sequence: 1, type: "changes", changes: [change("notes.md", "modified"), change("old.md", "deleted")],
      });
      const card = page.locator(".result-artifact", { hasText: "old.md" });
      await card.locator('input[type="checkbox"]').click();
      await page.locator('.result-artifact[data-selected="false"]').waitFor();
      await card.evaluate((element) => element.scrollIntoView({ block: "center", behavior: "instant" }));
    },
  },
  "settings-signed-in": { core: signedIn, drive: openSettings },
  "model-editor-error": {
    core: core(`fake.fail("save_ai_models", "Each model needs a name of at most 80 characters");
      fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`),
    drive: async (page) => {
      await openSettings(page);
      await page.getByRole("button", { name: "Add text model" }).click();
      await page.getByRole("textbox", { name: "Display name" }).fill("");
      await page.getByRole("button", { name: "Save model setup" }).click();
      await page.locator(".field-error").waitFor();
    },
  },
};

const states: Array<[string, PageState]> = [
  ["first run", pageStates["model-setup"]],
  ["security notice", pageStates["security-notice"]],
  ["text captured", pageStates.compact],
  ["files captured", pageStates["compact-details"]],
  ["streaming answer", pageStates.working],
  ["finished answer", moreStates.answered],
  ["review with text", pageStates.review],
  ["review with images and several files", pageStates["review-files"]],
  ["review with a file unticked", moreStates["review-unticked"]],
  ["after Apply with a file unticked", moreStates["applied-unticked"]],
  ["settings signed out", pageStates.settings],
  ["settings signed in", moreStates["settings-signed-in"]],
  ["the model editor with an error", moreStates["model-editor-error"]],
  ["the update notice", pageStates.update],
];

const sizes = [
  { width: 820, height: 600 },
  { width: 600, height: 440 },
];

/** The serious and critical violations axe finds in the page as it is now. */
function seriousViolations(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const results = await (window as any).axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
      resultTypes: ["violations"],
    });
    return results.violations
      .filter((violation: any) => violation.impact === "serious" || violation.impact === "critical")
      .flatMap((violation: any) =>
        violation.nodes.map((node: any) => `${violation.id}: ${node.target.join(" ")} — ${node.failureSummary.replace(/\s+/g, " ")}`),
      );
  });
}

describe("axe-core over the page's states in chromium", () => {
  it.each(states)("%s: no serious or critical violation in either scheme", async (_, state) => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, state.core, {
      viewport: sizes[0],
      beforeLoad: async (opened) => {
        await opened.addInitScript({ content: axe.source });
      },
    });
    await state.drive(page);
    const found: string[] = [];
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const scheme of ["light", "dark"] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const violation of await seriousViolations(page)) found.push(`${size.width} ${scheme}: ${violation}`);
      }
    }
    expect(found).toEqual([]);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

/** The live regions of the page that hold `selector`, innermost first. */
const liveRegionsHolding = (page: Page, selector: string) =>
  page.evaluate((target) => {
    const regions: string[] = [];
    for (const element of document.querySelectorAll(target)) {
      for (let up = element.parentElement; up !== null; up = up.parentElement) {
        const role = up.getAttribute("role");
        const live = up.getAttribute("aria-live");
        if (role === "status" || role === "alert" || role === "log" || (live !== null && live !== "off")) {
          regions.push(`${up.tagName.toLowerCase()}.${up.className}[${role ?? `aria-live=${live}`}]`);
        }
      }
    }
    return regions;
  }, selector);

/**
 * Starts recording what the page says from now on: the text of a live region each time its content
 * changes, and of one inserted with content, unless a modal dialog it is not in makes it unheard.
 */
const recordSaid = (page: Page) =>
  page.evaluate(() => {
    const selector = '[role=status], [role=alert], [role=log], [aria-live]:not([aria-live="off"])';
    const said: string[] = [];
    (window as any).__said = said;
    const heard = (region: Element) => region.closest("dialog:modal") !== null || document.querySelector("dialog:modal") === null;
    new MutationObserver((records) => {
      const changed = new Set<Element>();
      for (const record of records) {
        const target = record.target instanceof Element ? record.target : record.target.parentElement;
        const region = target?.closest(selector);
        if (region) changed.add(region);
        for (const node of record.addedNodes) {
          if (!(node instanceof Element)) continue;
          if (node.matches(selector)) changed.add(node);
          for (const inner of node.querySelectorAll(selector)) changed.add(inner);
        }
      }
      for (const region of changed) {
        const text = region.textContent?.trim() ?? "";
        if (text !== "" && region.isConnected && heard(region)) said.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
const said = (page: Page): Promise<string[]> => page.evaluate(() => [...(window as any).__said]);

describe("what the page announces, in chromium", () => {
  it("says the end of an answer and each outcome once, in one short sentence, never the answer or a diff", async () => {
    const state = moreStates["applied-unticked"];
    const { context, page } = await openPage(rig.browser, rig.server.url, state.core);
    await ready(page);
    await recordSaid(page);
    const runId = await send(page, "Tidy the notes.");
    await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "text_delta", text: "Tidied." });
    await emit(page, "corvane://agent-event", {
      runId, sequence: 2, type: "changes", changes: [change("notes.md", "modified"), change("old.md", "deleted")],
    });
    await expect.poll(() => said(page)).toContain("Answer ready with 2 changes to review.");
    expect(await liveRegionsHolding(page, "pre.diff")).toEqual([]);
    expect(await liveRegionsHolding(page, ".turn-results")).toEqual([]);

    // Apply is said once, by its outcome sentence; the footer's "Done" is not said beside it.
    await page.locator(".result-artifact", { hasText: "old.md" }).locator('input[type="checkbox"]').click();
    const before = (await said(page)).length;
    await page.getByRole("button", { name: "Save selected" }).click();
    await page.getByRole("button", { name: "Undo" }).waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await said(page)).slice(before)).toEqual(["Applied 1 Agent change after workspace verification."]);
    expect(await liveRegionsHolding(page, ".inline-message")).toEqual(["div.[status]"]);

    // A long answer with a table ends in one short sentence too.
    const long = [
      "## Summary",
      "| File | Change | Reason |",
      "| --- | --- | --- |",
      ...Array.from({ length: 80 }, (_, i) => `| notes-${i}.md | rewritten the section ${i} | the entries were out of order |`),
    ].join("\n");
    expect(long.length).toBeGreaterThan(5000);
    const next = await send(page, "Explain them.");
    await emit(page, "corvane://agent-event", { runId: next, sequence: 3, type: "text_delta", text: long });
    await emit(page, "corvane://agent-event", { runId: next, sequence: 4, type: "changes", changes: [] });
    await page.locator('.conversation-turn[data-state="complete"] table').nth(0).waitFor();
    await expect.poll(() => said(page)).toContain("Answer completed. No files were changed.");
    const tooLong = (await said(page)).filter((text) => text.length > 1000);
    expect(tooLong.map((text) => text.slice(0, 80))).toEqual([]);
    await context.close();
  });
});

/** The words chromium gives a screen reader for each inserted and deleted run of the diffs. */
async function spokenChanges(page: Page): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: any[] };
  const byId = new Map(nodes.map((node) => [node.nodeId, node]));
  const words = (node: any): string[] =>
    node.role?.value === "StaticText" ? [node.name.value.trim()] : (node.childIds ?? []).flatMap((id: string) => words(byId.get(id)));
  return nodes
    .filter((node) => node.role?.value === "insertion" || node.role?.value === "deletion")
    .map((node) => `${node.role.value}: ${words(node).join(" ")}`);
}

describe("what the review says without colour, in chromium", () => {
  it("marks inserted and deleted words for a screen reader, and underlines and strikes them in forced colours too", async () => {
    const state = pageStates.review;
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, state.core);
    await state.drive(page);
    // Each of the three cards has the core's diff: "The quick swift brown fox".
    const once = ["deletion: deleted: quick end of deletion", "insertion: inserted: swift end of insertion"];
    expect(await spokenChanges(page)).toEqual([...once, ...once, ...once]);
    // Never drawn, never copied with the text.
    expect(await page.locator("pre.diff").first().evaluate((pre) => (pre as HTMLElement).innerText)).toBe(
      "# Release notes\n\nThe quickswift brown fox jumps over the lazy dog.\n",
    );
    const decorations = () =>
      page.locator("pre.diff").first().evaluate((pre) =>
        ["ins", "del"].map((tag) => getComputedStyle(pre.querySelector(tag)!).textDecorationLine),
      );
    expect(await decorations()).toEqual(["underline", "line-through"]);
    await page.emulateMedia({ forcedColors: "active" });
    expect(await decorations()).toEqual(["underline", "line-through"]);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

describe("Settings scrolled through, and in forced colours, in chromium", () => {
  it("has no serious contrast issue anywhere in Settings, in light and dark", async () => {
    const state = moreStates["settings-signed-in"];
    const { context, page } = await openPage(rig.browser, rig.server.url, state.core, {
      viewport: sizes[0],
      beforeLoad: async (opened) => {
        await opened.addInitScript({ content: axe.source });
      },
    });
    await state.drive(page);
    const found: string[] = [];
    let keysJudged = false;
    const panel = page.locator("aside.preferences");
    for (const scheme of ["light", "dark"] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      // axe judges what is in view: the panel is scrolled a view at a time to its end.
      await panel.evaluate((element) => element.scrollTo({ top: 0, behavior: "instant" }));
      for (let view = 0; view < 40; view++) {
        const issues = await page.evaluate(async () => {
          const results = await (window as any).axe.run(document.querySelector("aside.preferences"), {
            runOnly: { type: "rule", values: ["color-contrast"] },
            resultTypes: ["violations"],
          });
          return results.violations
            .filter((violation: any) => violation.impact === "serious" || violation.impact === "critical")
            .flatMap((violation: any) => violation.nodes.map((node: any) => `${node.target.join(" ")}: ${node.html}`));
        });
        found.push(...issues.map((issue: string) => `${scheme}: ${issue}`));
        keysJudged ||= await page.locator(".shortcut-setting-row kbd").evaluate((kbd) => {
          const box = kbd.getBoundingClientRect();
          const view = kbd.closest("aside")!.getBoundingClientRect();
          return box.top >= view.top && box.bottom <= view.bottom;
        });
        const moved = await panel.evaluate((element) => {
          const before = element.scrollTop;
          element.scrollBy({ top: element.clientHeight * 0.8, behavior: "instant" });
          return element.scrollTop > before;
        });
        if (!moved) break;
      }
    }
    // The views went past the fold, where the key caps of the shortcuts are.
    expect(keysJudged).toBe(true);
    expect([...new Set(found)]).toEqual([]);
    await context.close();
  });

  it("outlines the focused model option and the primary buttons in forced colours", async () => {
    const state = pageStates["model-picker"];
    const { context, page } = await openPage(rig.browser, rig.server.url, state.core);
    await state.drive(page);
    await page.emulateMedia({ forcedColors: "active" });
    await page.keyboard.press("ArrowDown");
    const outline = (selector: string) =>
      page.evaluate((target) => {
        const style = getComputedStyle(document.querySelector(target)!);
        return `${style.outlineStyle} ${style.outlineWidth}`;
      }, selector);
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("composer-model-option"))).toBe(true);
    expect(await outline(".composer-model-option:focus")).toBe("solid 2px");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+Comma");
    const save = page.getByRole("button", { name: "Save model setup" });
    expect(await save.evaluate((button) => `${getComputedStyle(button).borderTopStyle} ${getComputedStyle(button).borderTopWidth}`)).toBe(
      "solid 1px",
    );
    await context.close();
  });
});

describe("the German page's words, in chromium", () => {
  it("translates a refusal it knows, marks the core's other English as English, and wraps a long one in Settings' footer", async () => {
    const refusal = "OpenAI rejected the request: the model gpt-text cannot call tools, so it cannot plan a task as the agent model";
    const { context, page } = await openPage(
      rig.browser,
      rig.server.url,
      core(`fake.once("save_ai_models", {ok: false, error: "Enter the provider API base URL"});
        fake.fail("save_ai_models", ${JSON.stringify(refusal)});
        fake.answer("get_storage_usage", {cacheBytes: 0, totalBytes: 0});`),
      { locale: "de-DE", viewport: { width: 600, height: 440 } },
    );
    await ready(page);
    await page.keyboard.press("Control+Comma");
    await page.locator("aside.preferences").waitFor();
    const save = page.getByRole("button", { name: "Modelleinrichtung speichern" });
    const footer = page.locator(".preferences-footer");
    await save.click();
    // A refusal the page knows, in German (no field of the editor is at fault here).
    await expect.poll(() => footer.locator(".inline-message > span").evaluate((text) => [text.textContent, text.getAttribute("lang")]))
      .toEqual(["Geben Sie die API-Basis-URL des Anbieters ein", null]);
    await save.click();
    await expect.poll(() => footer.locator(".inline-message > span").textContent()).toBe(refusal);
    const shown = await footer.evaluate((element) => {
      const text = element.querySelector(".inline-message > span")!;
      const close = element.querySelector(":scope > button")!.getBoundingClientRect();
      const box = text.getBoundingClientRect();
      return {
        text: text.textContent,
        lang: text.getAttribute("lang"),
        wraps: box.height > 20,
        besideClose: box.right <= close.left,
        overflow: element.closest("aside")!.scrollWidth > element.closest("aside")!.clientWidth,
      };
    });
    expect(shown).toEqual({ text: refusal, lang: "en", wraps: true, besideClose: true, overflow: false });
    await context.close();
  });
});

describe("the page's outline and names, in chromium", () => {
  it("puts answers, results and files under headings, the answer's own below them, and names each card's controls by its file or model", async () => {
    const state = pageStates.review;
    const { context, page } = await openPage(rig.browser, rig.server.url, state.core);
    await state.drive(page);
    const outline = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("h1, h2, h3, h4, h5, h6, [role=heading]")].filter((heading) => heading.checkVisibility()).map((heading) => {
        const level = heading.getAttribute("aria-level") ?? heading.tagName.slice(1);
        return `${level} ${heading.textContent}`;
      }),
    );
    // The answer's "## Summary" sits below the answer's heading, not beside the page's own.
    expect(outline).toEqual(["1 Corvane", "2 Corvane", "4 Summary", "2 Results", "3 notes.md", "3 docs/new-guide.md", "3 old.md"]);
    await page.getByRole("button", { name: "Collapse: docs/new-guide.md" }).waitFor();

    await page.keyboard.press("Control+Comma");
    const agent = page.getByRole("group", { name: "Agent · gpt" });
    await agent.getByRole("textbox", { name: "API base URL" }).waitFor();
    await agent.getByRole("button", { name: "Save & test this model" }).waitFor();
    await context.close();
  });
});

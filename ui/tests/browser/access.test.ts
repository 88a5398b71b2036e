// The page's main states checked by axe-core (WCAG 2.1 A and AA, and its best practices) in Debian's
// chromium, in the light and the dark scheme at the widest and the narrowest window: no serious or
// critical violation. Also where the inline message and the streamed answer are announced.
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
  ["the update dialog", pageStates.update],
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

describe("what the page announces, in chromium", () => {
  it("announces Apply's outcome in a status region and the answer's end once, and no live region holds the diff", async () => {
    const state = moreStates["applied-unticked"];
    const { context, page } = await openPage(rig.browser, rig.server.url, state.core);
    await ready(page);
    const announcement = () => page.locator(".chat-dock .visually-hidden[role=status]").textContent();
    const runId = await send(page, "Tidy the notes.");
    await emit(page, "corvane://agent-event", { runId, sequence: 1, type: "text_delta", text: "Tidied." });
    // Nothing is said while the answer streams.
    expect(await announcement()).toBe("");
    await emit(page, "corvane://agent-event", {
      runId, sequence: 2, type: "changes", changes: [change("notes.md", "modified"), change("old.md", "deleted")],
    });
    await expect.poll(announcement).toBe("Answer ready with 2 changes to review.");
    expect(await liveRegionsHolding(page, "pre.diff")).toEqual([]);
    expect(await liveRegionsHolding(page, ".turn-results")).toEqual([]);

    await page.locator(".result-artifact", { hasText: "old.md" }).locator('input[type="checkbox"]').click();
    await page.getByRole("button", { name: "Save selected" }).click();
    await page.locator(".inline-message").waitFor();
    expect(await liveRegionsHolding(page, ".inline-message")).toEqual(["div.[status]"]);
    expect(await page.locator(".chat-dock [role=status] .inline-message").textContent()).toBe(
      "Applied 1 Agent change after workspace verification.",
    );
    // Applying changed the turn but did not end it again.
    expect(await announcement()).toBe("Answer ready with 2 changes to review.");
    expect(await liveRegionsHolding(page, "pre.diff")).toEqual([]);

    // A turn without changes is said with its words, and a new turn starts silent.
    const next = await send(page, "Explain them.");
    expect(await announcement()).toBe("");
    await emit(page, "corvane://agent-event", { runId: next, sequence: 3, type: "text_delta", text: "The notes list **three** [fixes](https://example.com)." });
    await emit(page, "corvane://agent-event", { runId: next, sequence: 4, type: "changes", changes: [] });
    await expect.poll(announcement).toBe("The notes list three fixes.");
    expect(await page.locator(".chat-dock .visually-hidden[role=status] :is(a, button, input)").count()).toBe(0);
    await context.close();
  });
});

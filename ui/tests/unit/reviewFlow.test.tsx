// Timelines of the review against the fake core: building the results with their previews,
// applying, undoing, copying and review copies, and the views that drive them.
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConversationTurn } from "../../src/conversation/agent";
import type { AgentWorkspaceChange } from "../../src/records";
import type { FakeCore } from "../support/fakeCore";
import { mountShell, passingCore, textCapture } from "../support/shell";

const filesCapture = { captureId: 1, captureKind: "files", displayName: "3 items · Docs", byteLength: 30, filePaths: [] };
const hash = (c: string) => c.repeat(64);

function change(path: string, fields: Partial<AgentWorkspaceChange> = {}): AgentWorkspaceChange {
  return {
    path, kind: "modified", contentKind: "text", originalHash: hash("a"), proposedHash: hash("b"),
    originalText: `old ${path}`, proposedText: `new ${path}`, byteLength: 10, ...fields,
  };
}
const image = (path: string, kind = "modified", byteLength = 1000) =>
  change(path, { kind, contentKind: "image", originalText: null, proposedText: null, byteLength,
    originalHash: kind === "created" ? null : hash("a"), proposedHash: kind === "deleted" ? null : hash("b") });
const preview = (path: string, source: string, byteLength = 1000) => ({
  path, mimeType: "image/png", dataUrl: `data:image/png;base64,${btoa(`${source}:${path}`)}`, byteLength,
});

function core(capture: object = filesCapture): FakeCore {
  return passingCore()
    .answer("get_current_capture", capture)
    .respond("diff_agent_change", (args) => ({
      ok: true,
      value: [{ kind: "delete", text: String(args.original) }, { kind: "insert", text: String(args.proposed) }],
    }))
    .respond("get_image_preview", (args) => ({ ok: true, value: preview(String(args.path), String(args.source)) }));
}

const runningTurn = (id = "turn-1"): ConversationTurn => ({
  id, instruction: "Edit", response: "", tools: [], results: [], imagePreviews: {}, state: "running",
});

/** Mounts the page on the fake core's task with one running turn; `build` then hands it a change set. */
async function mounted(fake: FakeCore) {
  fake.install();
  const shell = mountShell();
  for (let wait = 0; wait < 400 && !shell.store.get().capture; wait++) {
    await act(async () => void (await new Promise((tick) => setTimeout(tick, 25))));
  }
  expect(shell.store.get().capture).not.toBeNull();
  const { store } = shell;
  act(() => {
    store.refs.currentTurnId = "turn-1";
    store.set({ turns: [runningTurn()], generating: true, status: "Generating" });
  });
  const controller = shell.controller();
  const build = async (changes: AgentWorkspaceChange[]) => {
    let built: boolean | undefined;
    await act(async () => void (built = await controller.review.buildReview(changes)));
    return built;
  };
  return { store, controller, build };
}

const cards = () => [...document.querySelectorAll<HTMLElement>("article.result-artifact")];
const card = (path: string) => cards().find((c) => c.querySelector("code")?.textContent === path)!;
const inlineMessage = () => document.querySelector(".inline-message")?.textContent ?? "";
const footer = () => document.querySelector<HTMLElement>(".turn-results-actions")!;
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const settle = () => act(async () => {});
/** Lets the page's work run until `done` holds. */
async function until(done: () => boolean): Promise<void> {
  for (let wait = 0; wait < 400 && !done(); wait++) {
    await act(async () => void (await new Promise((tick) => setTimeout(tick, 5))));
  }
  expect(done()).toBe(true);
}

beforeEach(() => {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["en-US"]);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__CORVANE__;
});

describe("building the review", () => {
  it("previews the first 10 images, each side by its kind, two requests at a time", async () => {
    const fake = core().defer("get_image_preview");
    const { store, controller } = await mounted(fake);
    const kinds = ["created", "deleted", ...Array(10).fill("modified")];
    const changes = [change("notes.md"), ...kinds.map((kind, i) => image(`img/${i}.png`, kind, 100 + i))];
    let finished = false;
    const done = controller.review.buildReview(changes).finally(() => (finished = true));
    const answered: string[] = [];
    for (;;) {
      await until(() => finished || fake.pendingOf("get_image_preview").length > 0);
      if (finished) break;
      expect(fake.pendingOf("get_image_preview").length).toBeLessThanOrEqual(2);
      const call = fake.pending("get_image_preview");
      const path = String(call.args.path);
      answered.push(`${call.args.source}:${path}`);
      if (path === "img/3.png" && call.args.source === "proposed") call.reject("This file is not a supported image preview");
      else call.resolve(preview(path, String(call.args.source), 100 + Number(path.slice(4, -4))));
    }
    await act(async () => void (await done));
    expect(answered).toEqual([
      "proposed:img/0.png", "original:img/1.png",
      ...[2, 3, 4, 5, 6, 7, 8, 9].flatMap((i) => [`original:img/${i}.png`, `proposed:img/${i}.png`]),
    ]);
    expect(store.get()).toMatchObject({ status: "ReviewReady", generating: false, stopping: false });
    expect(store.get().selectedPaths).toEqual(changes.map((c) => c.path));
    expect(store.get().turns[0].state).toBe("complete");
    // Charged by the core's byte lengths: img/0..9, both sides but the failed one and the missing sides.
    const charged = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9].reduce((sum, i) => sum + (100 + i) * (i <= 1 || i === 3 ? 1 : 2), 0);
    expect(controller.previews.used).toBe(charged);

    const figures = (path: string) => [...card(path).querySelectorAll("figure")].map((f) => [f.querySelector("img")!.alt, f.querySelector("figcaption")!.textContent]);
    expect(figures("img/0.png")).toEqual([["Result img/0.png", "Result"]]);
    expect(figures("img/1.png")).toEqual([["Original img/1.png", "Original"]]);
    expect(figures("img/3.png")).toEqual([["Original img/3.png", "Original"]]);
    expect(figures("img/2.png")).toHaveLength(2);
    expect(card("img/2.png").querySelector("img")!.getAttribute("src")).toBe(preview("img/2.png", "original").dataUrl);
    for (const path of ["img/10.png", "img/11.png"]) {
      expect(card(path).querySelector(".binary-review")!.textContent).toBe("Image result is ready. A preview could not be loaded.");
    }
    const diff = card("notes.md").querySelector("pre.diff")!;
    // The name sits on the figure round the block, which can carry one.
    expect(diff.closest("figure")!.getAttribute("aria-label")).toBe("Text changes");
    expect([...diff.querySelectorAll<HTMLElement>("[data-kind]")].map((s) => [s.tagName, s.dataset.kind, s.textContent])).toEqual([
      ["DEL", "delete", "old notes.md"], ["INS", "insert", "new notes.md"],
    ]);
    // The words said round them, for the style sheet's generated content.
    const figure = diff.closest("figure")!;
    expect(["insert-start", "insert-end", "delete-start", "delete-end"].map((mark) => figure.style.getPropertyValue(`--diff-${mark}`)))
      .toEqual(['" inserted: "', '" end of insertion "', '" deleted: "', '" end of deletion "']);
  });

  it("drops previews past the budget silently and is back to 0 after a new task", async () => {
    const fake = core().respond("get_image_preview", (args) => ({
      ok: true, value: preview(String(args.path), String(args.source), 100_000_000),
    }));
    const { store, controller, build } = await mounted(fake);
    await build([image("a.png", "created"), image("b.png", "created"), image("c.png", "created")]);
    expect(controller.previews.used).toBe(200_000_000);
    expect(Object.keys(store.get().turns[0].imagePreviews)).toEqual(["a.png", "b.png"]);
    expect(card("c.png").querySelector(".binary-review")).not.toBeNull();
    expect(inlineMessage()).toBe("");
    act(() => void fake.emit("corvane://captured", { ...filesCapture, captureId: 2 }));
    expect(controller.previews.used).toBe(0);
    expect(store.get()).toMatchObject({ turns: [], pendingReviews: [], status: "Captured" });
  });

  it("changes nothing and keeps no preview when a new task arrives while a preview loads", async () => {
    const fake = core().defer("get_image_preview");
    const { store, controller } = await mounted(fake);
    const done = controller.review.buildReview([image("a.png"), change("b.md")]);
    await settle();
    act(() => void fake.emit("corvane://captured", { ...filesCapture, captureId: 2 }));
    for (const call of fake.pendingOf("get_image_preview")) call.resolve(preview("a.png", String(call.args.source)));
    let built: boolean | undefined;
    await act(async () => void (built = await done));
    expect(built).toBe(false);
    expect(store.get()).toMatchObject({ turns: [], pendingReviews: [], selectedPaths: [], status: "Captured" });
    expect([controller.previews.used, controller.previews.count]).toEqual([0, 0]);
  });

  it("completes an empty change set without a results block", async () => {
    const { store, build } = await mounted(core());
    await build([]);
    expect(store.get()).toMatchObject({ status: "Captured", generating: false });
    expect(store.get().turns[0].state).toBe("complete");
    expect(document.querySelector(".turn-results")).toBeNull();
    expect(inlineMessage()).toBe("Answer completed. No files were changed.");
  });

  it("fails the turn when a diff fails after a changes event", async () => {
    const fake = core().fail("diff_agent_change", "Agent workspace lock failed");
    const { store } = await mounted(fake);
    act(() => {
      store.refs.runId = "run";
      store.refs.lastSequence = 0;
      fake.emit("corvane://agent-event", { runId: "run", sequence: 1, type: "changes", changes: [change("a.md")] });
    });
    await waitFor(() => expect(store.get().turns[0].state).toBe("failed"));
    expect(store.get()).toMatchObject({ status: "Captured", generating: false, pendingReviews: [] });
    expect(store.get().turns[0].error).toBe("workspace lock failed");
    expect(inlineMessage()).toBe("workspace lock failed");
  });

  it("gives back the previews of a turn dropped past 50", async () => {
    const fake = core().answer("prepare_agent", null).answer("follow_up_agent", null).answer("start_agent", null);
    const { store, controller, build } = await mounted(fake);
    await build([image("a.png")]);
    expect(controller.previews.used).toBe(2000);
    const older = Array.from({ length: 49 }, (_, i) => ({ ...runningTurn(`t${i}`), state: "complete" as const }));
    act(() => store.set((s) => ({ turns: [...s.turns, ...older], status: "Captured" })));
    const field = screen.getByRole("textbox", { name: "Message Corvane" });
    fireEvent.change(field, { target: { value: "Again" } });
    await settle();
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(store.get().turns).toHaveLength(50);
    expect(store.get().turns.some((turn) => turn.id === "turn-1")).toBe(false);
    expect([controller.previews.used, controller.previews.count]).toEqual([0, 0]);
  });
});

const applyAnswer = (applied: string[], remaining: AgentWorkspaceChange[], fields: object = {}) => ({
  status: "Applied", message: `Applied ${applied.length} Agent changes after workspace and Hash verification.`,
  undoAvailable: true, appliedPaths: applied, remainingChanges: remaining, undoGroupId: "group-1", ...fields,
});

describe("applying", () => {
  it("applies two of three, keeps the third selected after the two and shows what remains", async () => {
    const fake = core().defer("apply_agent_changes");
    const { store, build } = await mounted(fake);
    const three = [change("a.md"), change("b.md"), change("c.md")];
    await build(three);
    expect(screen.getByText("3 items ready")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Apply changes to b.md" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Apply changes to b.md" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Apply changes to a.md" }));
    expect(store.get().selectedPaths).toEqual(["c.md", "b.md"]);
    expect(card("a.md").dataset.selected).toBe("false");
    fireEvent.click(screen.getByRole("button", { name: "Select all" }));
    expect(store.get().selectedPaths).toEqual(["a.md", "b.md", "c.md"]);
    fireEvent.click(screen.getByRole("button", { name: "None" }));
    expect(button("Save selected")).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Apply changes to b.md" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Apply changes to a.md" }));

    fireEvent.click(button("Save selected"));
    fireEvent.click(button("Save selected"));
    await settle();
    expect(fake.callsOf("apply_agent_changes").map((c) => c.args)).toEqual([{ paths: ["b.md", "a.md"] }]);
    expect(store.get().status).toBe("Applying");
    expect(footer().querySelector("button.primary.apply .spin")).not.toBeNull();
    fake.pending("apply_agent_changes").resolve(applyAnswer(["b.md", "a.md"], [change("c.md", { proposedText: "newer" })]));
    await settle();

    expect(store.get()).toMatchObject({ status: "ReviewReady", selectedPaths: ["c.md"], undoAvailable: true, undoGroupId: "group-1" });
    expect(store.get().pendingReviews.map((e) => e.change.path)).toEqual(["c.md"]);
    expect(store.get().turns[0].appliedPaths).toEqual(["b.md", "a.md"]);
    expect(cards().map((c) => [c.querySelector("code")!.textContent, c.querySelector("header > span")!.textContent, c.dataset.selected]))
      .toEqual([["a.md", "Done", "true"], ["b.md", "Done", "true"], ["c.md", "modified", "true"]]);
    expect(card("c.md").querySelector("pre.diff")!.textContent).toBe("old c.mdnewer");
    expect(card("a.md").querySelector("input[type=checkbox]")).toBeNull();
    expect(document.querySelector(".turn-results-header small")!.textContent).toBe("1 change still needs review.");
    // The footer's line is no live region: the outcome is said once, by the inline message.
    expect(footer().querySelector("[role=status], [role=alert], [aria-live]")).toBeNull();
    expect(footer().querySelector(":scope > span")!.textContent).toBe("1 change still needs review.");
    expect(inlineMessage()).toBe("Applied 2 Agent changes after workspace verification.");
    expect(button("Undo")).toBeTruthy();
  });

  it("returns to review with the mapped error when the apply fails", async () => {
    const fake = core().fail("apply_agent_changes", "The selected Agent changes are no longer available");
    const { store, build } = await mounted(fake);
    await build([change("a.md")]);
    fireEvent.click(button("Save selected"));
    await settle();
    expect(store.get()).toMatchObject({ status: "ReviewReady", undoAvailable: false });
    expect(inlineMessage()).toBe("The selected Agent changes are no longer available");
    expect(store.refs.operationLock).toBe(false);
  });

  it("drops the answer of an apply when a new task arrived meanwhile", async () => {
    const fake = core().defer("apply_agent_changes");
    const { store, controller, build } = await mounted(fake);
    await build([change("a.md"), change("b.md")]);
    const applying = controller.review.applySelected();
    act(() => void fake.emit("corvane://captured", { ...filesCapture, captureId: 2 }));
    fake.pending("apply_agent_changes").resolve(applyAnswer(["a.md"], [change("b.md")]));
    await act(async () => void (await applying));
    expect(store.get()).toMatchObject({ status: "Captured", turns: [], pendingReviews: [], undoAvailable: false, message: null });
    expect(fake.callsOf("diff_agent_change")).toHaveLength(2);
    expect(store.refs.operationLock).toBe(false);
  });

  it("ends a copied-text task on the clipboard: Copied, no undo, no selection controls", async () => {
    const fake = core(textCapture).once("apply_agent_changes", {
      ok: true,
      value: applyAnswer(["selection.txt"], [], {
        status: "ClipboardOnly", undoAvailable: false, undoGroupId: null,
        message: "The original app, window, or selection could not be verified. The result is on the clipboard.",
      }),
    });
    const { store, build } = await mounted(fake);
    await build([change("selection.txt")]);
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByRole("button", { name: "Select all" })).toBeNull();
    expect(button("Copy result")).toBeTruthy();
    fireEvent.click(button("Replace selection"));
    await settle();
    expect(store.get()).toMatchObject({ status: "ClipboardOnly", undoAvailable: false, undoGroupId: null });
    expect(footer().querySelector(":scope > span")!.textContent).toBe("Copied");
    expect(screen.queryByRole("button", { name: "Undo" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Replace selection" })).toBeNull();
    expect(inlineMessage()).toBe("The original app, window, or selection could not be verified. The result is on the clipboard.");
  });
});

describe("undoing", () => {
  async function applied(fake: FakeCore) {
    fake.once("apply_agent_changes", { ok: true, value: applyAnswer(["a.md", "b.md"], []) });
    const shell = await mounted(fake);
    await shell.build([change("a.md"), change("b.md")]);
    fireEvent.click(button("Save selected"));
    await settle();
    expect(shell.store.get().status).toBe("Applied");
    expect(footer().querySelector(":scope > span")!.textContent).toBe("Done");
    expect(document.querySelector(".turn-results-header small")!.textContent).toBe("Done");
    return shell;
  }

  it("restores everything and ends in Restored", async () => {
    const fake = core().defer("undo_last");
    const { store } = await applied(fake);
    fireEvent.click(button("Undo"));
    fireEvent.click(button("Undo"));
    await settle();
    expect(fake.callsOf("undo_last").map((c) => c.args)).toEqual([{ id: "group-1" }]);
    expect(store.get().undoing).toBe(true);
    expect(button("Undo")).toHaveProperty("disabled", true);
    fake.pending("undo_last").resolve({ message: "Restored 2 filesystem changes from the Agent session.", undonePaths: ["a.md", "b.md"], remainingChanges: [] });
    await settle();
    expect(store.get()).toMatchObject({ status: "Undone", undoAvailable: false, undoGroupId: null, undoing: false });
    expect(store.get().turns[0].appliedPaths).toEqual([]);
    expect(footer().querySelector(":scope > span")!.textContent).toBe("Restored");
    expect(screen.queryByRole("button", { name: "Undo" })).toBeNull();
    expect(inlineMessage()).toBe("Restored 2 filesystem changes from the Agent session.");
  });

  it("opens the undone changes again for review, all selected", async () => {
    const fake = core().answer("undo_last", {
      message: "The original file was restored.", undonePaths: ["a.md", "b.md"], remainingChanges: [change("a.md"), change("b.md")],
    });
    const { store } = await applied(fake);
    fireEvent.click(button("Undo"));
    await settle();
    expect(store.get()).toMatchObject({ status: "ReviewReady", selectedPaths: ["a.md", "b.md"] });
    expect(cards().map((c) => c.querySelector("header > span")!.textContent)).toEqual(["modified", "modified"]);
    expect(inlineMessage()).toBe("The original file was restored.");
  });

  it("keeps the undo on failure and shows its error even after a new task", async () => {
    const fake = core().defer("undo_last");
    const { store, controller } = await applied(fake);
    const undoing = controller.review.undoLastApply();
    fake.pending("undo_last").reject("a.md changed after Corvane applied it, so the entire Agent undo was stopped.");
    await act(async () => void (await undoing));
    expect(store.get()).toMatchObject({ status: "Applied", undoAvailable: true, undoGroupId: "group-1", undoing: false });
    expect(inlineMessage()).toBe("a.md changed after Corvane applied it, so the entire Agent undo was stopped.");

    const late = controller.review.undoLastApply();
    act(() => void fake.emit("corvane://captured", { ...filesCapture, captureId: 2 }));
    fake.pending("undo_last").reject("There is nothing to undo");
    await act(async () => void (await late));
    expect(inlineMessage()).toBe("There is nothing to undo");
    expect(store.get().status).toBe("Captured");
  });
});

describe("copying the result", () => {
  it("shows the outcome, holds a second operation off while it runs and clears its flags", async () => {
    const fake = core(textCapture).defer("copy_agent_result").defer("apply_agent_changes");
    const { store, controller, build } = await mounted(fake);
    await build([change("selection.txt")]);
    fireEvent.click(button("Copy result"));
    await settle();
    expect(store.get().copying).toBe(true);
    expect(button("Replace selection")).toHaveProperty("disabled", true);
    await act(async () => void controller.review.applySelected());
    await act(async () => void controller.review.requestReviewCopy(change("x.png"), "proposed", "save"));
    expect(fake.callsOf("apply_agent_changes")).toHaveLength(0);
    expect(fake.callsOf("export_review_copy")).toHaveLength(0);
    fake.pending("copy_agent_result").resolve(null);
    await settle();
    expect(store.get()).toMatchObject({ copying: false, status: "ReviewReady" });
    expect(store.refs.operationLock).toBe(false);
    expect(inlineMessage()).toBe("Result copied. The original selection was not changed.");

    fake.once("copy_agent_result", { ok: false, error: "There is no active Agent workspace" });
    fireEvent.click(button("Copy result"));
    await settle();
    expect(inlineMessage()).toBe("There is no active workspace");
  });
});

describe("review copies", () => {
  const exportCases: Array<{ name: string; answer: { ok: true; value: unknown } | { ok: false; error: string }; action: "open" | "save"; shown: string }> = [
    { name: "an opened copy", answer: { ok: true, value: "pic.png" }, action: "open",
      shown: "Opened a separate copy. Edits to this copy do not change the task result." },
    { name: "a saved copy", answer: { ok: true, value: "/home/me/pic-copy.png" }, action: "save",
      shown: "Copy saved to /home/me/pic-copy.png. No existing files were changed." },
    { name: "a cancelled save", answer: { ok: true, value: null }, action: "save", shown: "" },
    { name: "a stale result", answer: { ok: false, error: "REVIEW_STALE" }, action: "save",
      shown: "This result changed or is no longer available. Review the latest task result and try again." },
    { name: "an existing destination", answer: { ok: false, error: "REVIEW_DESTINATION_EXISTS" }, action: "save",
      shown: "That file already exists. Choose a different name to save a copy." },
    { name: "another save failure", answer: { ok: false, error: "Permission denied" }, action: "save",
      shown: "Could not prepare or save this copy. Check the task and destination, then try again." },
    { name: "another open failure", answer: { ok: false, error: "Agent lifecycle lock failed" }, action: "open",
      shown: "Could not open the copy. Install an app for this file type or save a copy instead." },
  ];
  it.each(exportCases)("shows $name", async ({ answer, action, shown }) => {
    const fake = core().once("export_review_copy", answer);
    const { store, build } = await mounted(fake);
    await build([image("pic.png")]);
    fireEvent.click(button(action === "open" ? "Open result copy: pic.png" : "Save a copy…: pic.png"));
    await settle();
    expect(fake.callsOf("export_review_copy").map((c) => c.args)).toEqual([
      { path: "pic.png", source: "proposed", action, expectedHash: hash("b"), ...(action === "save" ? { title: "Save a copy" } : {}) },
    ]);
    expect(inlineMessage()).toBe(shown);
    expect(store.get().exporting).toBe(false);
    expect(store.refs.operationLock).toBe(false);
  });

  it("sends the original's hash for the original and drops the outcome after a new task", async () => {
    const fake = core().defer("export_review_copy");
    const { store, controller, build } = await mounted(fake);
    await build([image("pic.png")]);
    fireEvent.click(button("Open original copy: pic.png"));
    await settle();
    expect(store.get().exporting).toBe(true);
    // Busy, it keeps the focus and refuses the press.
    expect(button("Open result copy: pic.png").getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(button("Open result copy: pic.png"));
    await act(async () => void controller.review.requestReviewCopy(change("pic.png"), "proposed", "open"));
    expect(fake.callsOf("export_review_copy").map((c) => c.args)).toEqual([
      { path: "pic.png", source: "original", action: "open", expectedHash: hash("a") },
    ]);
    act(() => void fake.emit("corvane://captured", { ...filesCapture, captureId: 2 }));
    fake.pending("export_review_copy").reject("REVIEW_STALE");
    await settle();
    expect(inlineMessage()).toBe("");
    expect(store.get().exporting).toBe(false);
  });

  const buttonCases: Array<{ name: string; change: AgentWorkspaceChange; applied?: boolean; want: string[] }> = [
    { name: "a modified openable file", change: image("pic.PNG"), want: ["Open original copy", "Open result copy", "Save a copy…"] },
    { name: "a created openable file", change: image("pic.png", "created"), want: ["Open result copy", "Save a copy…"] },
    { name: "a deleted openable file", change: image("pic.png", "deleted"), want: ["Open original copy", "Save a copy…"] },
    { name: "a file without an extension", change: change("blob", { contentKind: "binary" }), want: ["Save a copy…"] },
    { name: "a file that cannot be opened", change: change("tool.exe", { contentKind: "binary" }), want: ["Save a copy…"] },
    { name: "an applied modified file", change: image("pic.png"), applied: true, want: ["Open result copy", "Save a copy…"] },
    { name: "an applied deleted file", change: image("pic.png", "deleted"), applied: true, want: [] },
  ];
  it.each(buttonCases)("offers the buttons of $name", async ({ change: shown, applied, want }) => {
    const fake = core().once("apply_agent_changes", { ok: true, value: applyAnswer([shown.path], [change("other.md")]) });
    const { build } = await mounted(fake);
    await build([shown, change("other.md")]);
    if (applied) {
      fireEvent.click(screen.getByRole("checkbox", { name: "Apply changes to other.md" }));
      fireEvent.click(button("Save selected"));
      await settle();
    }
    const actions = card(shown.path).querySelector(".review-copy-actions");
    expect(actions ? [...actions.querySelectorAll("button")].map((b) => b.textContent) : []).toEqual(want);
    // Each says which file it is for: the same buttons repeat on every card.
    expect(actions ? [...actions.querySelectorAll("button")].map((b) => b.getAttribute("aria-label")) : []).toEqual(
      want.map((label) => `${label}: ${shown.path}`),
    );
    if (actions) expect(actions.querySelector("small")!.textContent).toMatch(/^Review copies open in your default app/);
    expect(card("other.md").querySelector(".review-copy-actions")).toBeNull();
  });

  it("saves the original of a deleted file", async () => {
    const fake = core().once("export_review_copy", { ok: true, value: null });
    const { build } = await mounted(fake);
    await build([image("gone.png", "deleted")]);
    fireEvent.click(button("Save a copy…: gone.png"));
    await settle();
    expect(fake.callsOf("export_review_copy")[0].args).toMatchObject({ source: "original", action: "save", expectedHash: hash("a") });
  });
});

describe("the result cards", () => {
  it("collapse to their file name and expand again, per turn", async () => {
    const { store, build } = await mounted(core());
    await build([change("docs/deep/a.md"), change("b.md")]);
    fireEvent.click(within(card("docs/deep/a.md")).getByRole("button", { name: "Collapse: docs/deep/a.md" }));
    expect(store.get().collapsedResults).toEqual(["turn-1:docs/deep/a.md"]);
    const collapsed = cards()[0];
    expect(collapsed.dataset.collapsed).toBe("true");
    const trigger = collapsed.querySelector<HTMLButtonElement>("button.result-collapsed-trigger")!;
    expect([trigger.textContent, trigger.title, trigger.getAttribute("aria-label"), trigger.getAttribute("aria-expanded")])
      .toEqual(["a.md", "Expand", "Expand: a.md", "false"]);
    expect(collapsed.querySelector("pre")).toBeNull();
    fireEvent.click(trigger);
    expect(store.get().collapsedResults).toEqual([]);
    expect(cards()[0].dataset.collapsed).toBe("false");
  });

  it("marks older turns selected and leaves their controls to the last turn", async () => {
    const { store, build } = await mounted(core());
    await build([image("pic.png"), change("a.md")]);
    act(() => {
      store.refs.currentTurnId = "turn-2";
      store.set((s) => ({ turns: [...s.turns, runningTurn("turn-2")], status: "Generating", generating: true, pendingReviews: [], selectedPaths: [] }));
    });
    expect(cards().map((c) => c.dataset.selected)).toEqual(["true", "true"]);
    expect(document.querySelector(".review-copy-actions")).toBeNull();
    expect(document.querySelector(".turn-results-actions")).toBeNull();
    expect(screen.queryByRole("checkbox")).toBeNull();
  });
});

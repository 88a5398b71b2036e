// Timelines of the capture flow and the conversation against the fake core.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeCore } from "../support/fakeCore";
import { mountShell, passingCore, readyModels, textCapture, writerModel } from "../support/shell";

const report = (captureId: number, sequence: number, phase: string, fields: Record<string, unknown> = {}) => ({
  captureId, sequence, phase, discoveredFiles: 0, discoveredDirectories: 0, totalBytes: 0, totalFiles: null,
  completedFiles: 0, completedBytes: 0, currentPath: "", error: null, ...fields,
});
const filesCapture = (captureId: number, count: number) => ({
  captureId, captureKind: "files", displayName: `${count} items · Docs`, byteLength: 2048,
  filePaths: Array.from({ length: count }, (_, i) => `Docs/file-${i}.md`),
});
const dialog = () => document.querySelector("dialog.capture-dialog") as HTMLDialogElement;
const field = () => screen.getByRole("textbox", { name: "Message Corvane" }) as HTMLTextAreaElement;
const sendButton = () => document.querySelector(".composer-send") as HTMLButtonElement;
const inlineMessage = () => document.querySelector(".inline-message")?.textContent ?? "";

beforeEach(() => {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["en-US"]);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__CORVANE__;
});

async function ready(fake: FakeCore) {
  const mounted = mountShell();
  await waitFor(() => expect(fake.callsOf("get_current_capture").length).toBeGreaterThan(0));
  await act(async () => {});
  return mounted;
}

describe("capture flow", () => {
  it("opens the import dialog only after 500 ms and reopens it for another capture", async () => {
    vi.useFakeTimers();
    const fake = passingCore().install();
    await act(async () => void mountShell());
    await vi.advanceTimersByTimeAsync(10);
    act(() => void fake.emit("corvane://capture-progress", report(2, 1, "preparing")));
    await vi.advanceTimersByTimeAsync(499);
    expect(dialog().open).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(dialog().open).toBe(true);
    expect(dialog().querySelector("[role=status]")!.textContent).toBe("Preparing workspace…");
    expect(dialog().querySelector("small")!.textContent).toBe("Found 0 files · 0 folders · 0 B");
    expect(dialog().querySelector("progress")!.hasAttribute("value")).toBe(false);

    act(() => void fake.emit("corvane://capture-progress", report(3, 1, "copying", { totalFiles: 0 })));
    expect(dialog().open).toBe(false);
    expect(dialog().querySelector("small")!.textContent).toBe("Verified 0/0 files · 0 B/0 B");
    expect(dialog().querySelector("progress")!.getAttribute("max")).toBe("1");
    await vi.advanceTimersByTimeAsync(500);
    expect(dialog().open).toBe(true);
    act(() => void fake.emit("corvane://capture-progress", report(3, 2, "completed")));
    expect(dialog().open).toBe(false);
  });

  it("never shows the dialog for a capture that ends sooner, and a stale report changes nothing", async () => {
    vi.useFakeTimers();
    const fake = passingCore().install();
    const { store } = await act(async () => mountShell());
    await vi.advanceTimersByTimeAsync(10);
    act(() => void fake.emit("corvane://capture-progress", report(4, 2, "scanning")));
    await vi.advanceTimersByTimeAsync(300);
    act(() => void fake.emit("corvane://capture-progress", report(4, 2, "completed")));
    act(() => void fake.emit("corvane://capture-progress", report(3, 9, "failed", { error: "old" })));
    expect(store.get().captureProgress).toMatchObject({ captureId: 4, sequence: 2, phase: "scanning" });
    act(() => void fake.emit("corvane://capture-progress", report(4, 3, "completed")));
    await vi.advanceTimersByTimeAsync(1000);
    expect(dialog().open).toBe(false);
    expect(store.get().captureActive).toBe(false);
    expect(inlineMessage()).toBe("");
  });

  it("polls every 750 ms while a capture runs and cancels it from the dialog", async () => {
    vi.useFakeTimers();
    const fake = passingCore().install();
    const { store } = await act(async () => mountShell());
    await vi.advanceTimersByTimeAsync(10);
    const before = fake.callsOf("get_capture_progress").length;
    fake.answer("get_capture_progress", report(5, 3, "copying", { totalFiles: 4, completedFiles: 1 }));
    act(() => void fake.emit("corvane://capture-progress", report(5, 1, "scanning")));
    await vi.advanceTimersByTimeAsync(749);
    expect(fake.callsOf("get_capture_progress")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("get_capture_progress")).toHaveLength(before + 1);
    expect(store.get().captureProgress?.sequence).toBe(3);
    fake.defer("cancel_capture");
    const cancel = document.querySelector(".capture-dialog-actions button") as HTMLButtonElement;
    expect(cancel.textContent).toBe("Cancel import");
    fireEvent.click(cancel);
    expect(fake.pending("cancel_capture").args).toEqual({ captureId: 5 });
    expect(cancel.textContent).toBe("Cancelling…");
    expect(cancel.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(cancel);
    expect(fake.callsOf("cancel_capture")).toHaveLength(1);
    await act(async () => fake.pending("cancel_capture").resolve(null));
    act(() => void fake.emit("corvane://capture-progress", report(5, 4, "cancelled", { error: "CAPTURE_CANCELLED" })));
    expect(inlineMessage()).toBe("Import cancelled. Your previous task is unchanged.");
    const polls = fake.callsOf("get_capture_progress").length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(fake.callsOf("get_capture_progress")).toHaveLength(polls);
  });

  it.each([
    ["the same capture", 6, true],
    ["another capture by then", 7, false],
  ])("loads the capture after a lost captured event: %s", async (_, currentId, adopted) => {
    const fake = passingCore().install();
    const { store } = await ready(fake);
    fake.answer("get_current_capture", filesCapture(currentId, 2));
    act(() => void fake.emit("corvane://capture-progress", report(6, 1, "copying")));
    act(() => void fake.emit("corvane://capture-progress", report(6, 2, "completed")));
    await waitFor(() => expect(fake.callsOf("get_current_capture")).toHaveLength(2));
    await act(async () => {});
    expect(store.get().capture?.captureId).toBe(adopted ? 6 : textCapture.captureId);
  });

  it("makes no capture at launch after an earlier report, even a failed one", async () => {
    const fake = passingCore()
      .answer("get_current_capture", null)
      .answer("get_capture_progress", report(1, 3, "failed", { error: "Clipboard is empty" }))
      .install();
    await ready(fake);
    await act(async () => {});
    expect(fake.callsOf("capture_clipboard")).toHaveLength(0);
    expect(inlineMessage()).toBe("Clipboard is empty");
  });

  it("resets once on two quick presses and refuses while an operation holds the lock", async () => {
    const fake = passingCore().install();
    const { store, controller } = await ready(fake);
    act(() => store.set({ turns: [{ id: "t", instruction: "x", response: "", tools: [], results: [], imagePreviews: {}, state: "complete" }] }));
    fake.defer("reset_task");
    const button = screen.getByRole("button", { name: "New Task" });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(fake.callsOf("reset_task")).toHaveLength(1);
    await act(async () => fake.pending("reset_task").resolve(null));
    expect(store.get()).toMatchObject({ capture: null, turns: [], captureActive: false });
    // Said once: as the title, with no hint repeating it.
    expect(screen.getAllByText("Copy something, then open Corvane").map((element) => element.tagName)).toEqual(["STRONG"]);
    store.refs.operationLock = true;
    expect(await controller().capture.startNewTask()).toBe(false);
    expect(await controller().capture.startCapture()).toBe(false);
  });

  it("lists 200 of 250 paths and the rest as a count", async () => {
    const fake = passingCore().answer("get_current_capture", filesCapture(3, 250)).install();
    await ready(fake);
    fireEvent.click(await screen.findByRole("button", { name: /250 items from clipboard/ }));
    const list = document.querySelector(".paste-files")!;
    expect(list.querySelectorAll("li")).toHaveLength(200);
    expect(list.querySelector(".paste-files-more")!.textContent).toBe("+ 50 more");
    expect(document.querySelector(".source-copy strong")!.textContent).toBe("250 items · Docs");
  });
});

const agentReady = () =>
  passingCore()
    .answer("prepare_agent", null)
    .answer("start_agent", null)
    .answer("follow_up_agent", null)
    .answer("abort_agent", null)
    .answer("set_selected_model", null);

/** Types and sends an instruction; answers the run id the page uses. */
async function send(fake: FakeCore, text: string): Promise<string> {
  fireEvent.change(field(), { target: { value: text } });
  await act(async () => {});
  fireEvent.keyDown(field(), { key: "Enter" });
  await act(async () => {});
  const run = [...fake.callsOf("start_agent"), ...fake.callsOf("prepare_agent")].map((c) => c.args.runId as string);
  return run[run.length - 1];
}

describe("the conversation", () => {
  it("prepares while typing and sends the first instruction as a follow-up of that session", async () => {
    const fake = agentReady().install();
    const { store } = await ready(fake);
    fireEvent.change(field(), { target: { value: "Make it shorter" } });
    fireEvent.change(field(), { target: { value: "Make it shorter!" } });
    expect(fake.callsOf("prepare_agent")).toHaveLength(1);
    await act(async () => {});
    fireEvent.keyDown(field(), { key: "Enter" });
    await act(async () => {});
    expect(fake.callsOf("follow_up_agent")[0].args).toEqual({ prompt: "Make it shorter!" });
    expect(fake.callsOf("start_agent")).toHaveLength(0);
    expect(store.get()).toMatchObject({ draft: "", generating: true, status: "Generating" });
    expect(document.querySelector(".turn-request")!.textContent).toBe("Make it shorter!");
    expect(document.querySelector(".turn-working")!.textContent).toBe("Understanding your request…");
    expect(sendButton().dataset.mode).toBe("stop");
  });

  it("follows only the current run and only a higher sequence; text streams in 40 ms pieces", async () => {
    const fake = agentReady().install();
    const { store } = await ready(fake);
    const runId = await send(fake, "Go");
    vi.useFakeTimers();
    const event = (sequence: number, fields: Record<string, unknown>, run = runId) =>
      act(() => void fake.emit("corvane://agent-event", { runId: run, sequence, ...fields }));
    const response = () => store.get().turns[0].response;
    event(1, { type: "text_delta", text: "Hel" });
    expect(response()).toBe("Hel");
    event(2, { type: "text_delta", text: "lo" });
    event(2, { type: "text_delta", text: " again" });
    event(1, { type: "text_delta", text: " old" });
    event(9, { type: "text_delta", text: " other run" }, "another-run");
    event(3, { type: "text_delta", text: " there" });
    expect(response()).toBe("Hel");
    await act(async () => void (await vi.advanceTimersByTimeAsync(40)));
    expect(response()).toBe("Hello there");
    event(4, { type: "text_delta", text: "!" });
    event(5, { type: "text_delta", text: "?" });
    event(6, { type: "activity", phase: "reviewing" });
    expect(response()).toBe("Hello there!?");
    expect(document.querySelector(".turn-working")!.textContent).toBe("Checking the task results…");
    event(7, { type: "changes", changes: [] });
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    event(8, { type: "text_delta", text: " late" });
    await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
    expect(store.get().turns[0]).toMatchObject({ state: "complete", response: "Hello there!?" });
    expect(store.get()).toMatchObject({ generating: false, status: "Captured" });
    expect(inlineMessage()).toBe("Answer completed. No files were changed.");
  });

  it("keeps 40 tools a turn with previews of 8,000 characters, and lists results with their kind", async () => {
    const fake = agentReady()
      .respond("diff_agent_change", (args) => ({ ok: true, value: [{ kind: "insert", text: String(args.proposed) }] }))
      .fail("get_image_preview", "This file is not a supported image preview")
      .install();
    const { store } = await ready(fake);
    const runId = await send(fake, "Go");
    let sequence = 0;
    const event = (fields: Record<string, unknown>) =>
      act(() => void fake.emit("corvane://agent-event", { runId, sequence: ++sequence, ...fields }));
    for (let i = 1; i <= 41; i++) event({ type: "tool_start", toolCallId: `c${i}`, name: "read_file", args: { path: `f${i}` } });
    const tools = () => store.get().turns[0].tools;
    expect(tools()).toHaveLength(40);
    expect(tools()[0].id).toBe("c2");
    event({ type: "tool_update", toolCallId: "c41", text: "last tool" });
    expect(document.querySelector(".live-model-output")).toBeNull();
    event({ type: "tool_update", toolCallId: "c2", text: `${"y".repeat(100)}${"x".repeat(8000)}` });
    expect(tools()[0].preview).toBe("x".repeat(8000));
    expect(document.querySelector(".live-model-output pre")!.textContent).toBe("x".repeat(8000));
    event({ type: "tool_end", toolCallId: "c2", isError: true });
    event({ type: "tool_update", toolCallId: "c2", text: "after the end" });
    expect(tools()[0]).toMatchObject({ state: "failed", preview: "x".repeat(8000) });
    expect(document.querySelector(".live-model-output")).toBeNull();
    expect(document.querySelector(".turn-working")!.textContent).toBe("Running Read file…");
    const change = { path: "notes.md", kind: "modified", contentKind: "text", originalHash: "a", proposedHash: "b",
      originalText: "old", proposedText: "new", byteLength: 3 };
    event({ type: "changes", changes: [change, { ...change, path: "pic.png", kind: "created", contentKind: "image", originalText: null }] });
    await waitFor(() => expect(store.get().status).toBe("ReviewReady"));
    expect(fake.callsOf("diff_agent_change").map((c) => c.args)).toEqual([{ original: "old", proposed: "new" }]);
    expect(store.get().selectedPaths).toEqual(["notes.md", "pic.png"]);
    expect(tools().filter((t) => t.state === "running")).toHaveLength(0);
    expect(tools().filter((t) => t.state === "cancelled")).toHaveLength(39);
    const results = [...document.querySelectorAll(".result-artifact header")].map((a) => a.textContent);
    expect(results).toEqual(["notes.md3 BCollapsemodified", "pic.png3 BCollapsecreated"]);
    expect(document.querySelector("main.shell")!.getAttribute("data-window-layout")).toBe("review");
  });

  it("keeps the newest 50 turns", async () => {
    const fake = agentReady().install();
    const { store } = await ready(fake);
    const old = Array.from({ length: 50 }, (_, i) => ({
      id: `old-${i + 1}`, instruction: `instruction ${i + 1}`, response: "", tools: [], results: [], imagePreviews: {},
      state: "complete" as const,
    }));
    act(() => store.set({ turns: old }));
    await send(fake, "instruction 51");
    act(() => void fake.emit("corvane://agent-event", { runId: store.refs.runId, sequence: 1, type: "aborted" }));
    const turns = store.get().turns;
    expect(turns).toHaveLength(50);
    expect(turns[0].instruction).toBe("instruction 2");
    expect(turns[49]).toMatchObject({ instruction: "instruction 51", state: "cancelled" });
  });

  it("drops a send's outcome when the task is replaced while the start is in flight", async () => {
    const fake = agentReady().defer("prepare_agent").defer("start_agent").install();
    const { store } = await ready(fake);
    await send(fake, "Go");
    fake.pending("prepare_agent").reject("prepare failed late");
    act(() => void fake.emit("corvane://captured", { ...textCapture, captureId: 2 }));
    await act(async () => {});
    expect(store.get()).toMatchObject({ turns: [], generating: false, capture: { captureId: 2 } });
    expect(fake.callsOf("start_agent")).toHaveLength(0);
    expect(inlineMessage()).toBe("");
  });

  it("fails the turn with a kept prepare error instead of starting", async () => {
    const fake = agentReady().defer("prepare_agent").install();
    const { store } = await ready(fake);
    await send(fake, "Go");
    await act(async () => fake.pending("prepare_agent").reject("AGENT_RUNTIME_START_FAILED: The embedded Corvane Agent runtime could not be started: ENOENT"));
    expect(fake.callsOf("start_agent")).toHaveLength(0);
    const turn = store.get().turns[0];
    expect(turn).toMatchObject({ state: "failed", recovery: null });
    expect(turn.error).toMatch(/^The secure workspace could not start/);
    expect(turn.diagnostic).toMatch(/^AGENT_RUNTIME_START_FAILED/);
    expect(store.get()).toMatchObject({ generating: false, status: "Captured", agentSessionReady: false });
    expect(document.querySelector(".turn-state")!.textContent).toBe("Needs attention");
    expect(document.querySelector(".agent-diagnostic pre")!.textContent).toMatch(/ENOENT$/);
  });

  it("sends the stop again once the session has answered, and a ready event in between keeps it", async () => {
    const fake = agentReady().defer("prepare_agent").defer("follow_up_agent").defer("abort_agent").install();
    const { store } = await ready(fake);
    await send(fake, "Go");
    const prepare = fake.pending("prepare_agent");
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(document.querySelector(".turn-working")!.textContent).toBe("Stopping…");
    await act(async () => fake.pending("abort_agent").reject("Start Ostra Agent first"));
    expect(store.get().stopping).toBe(true);
    expect(inlineMessage()).toBe("");
    await act(async () => prepare.resolve(null));
    const followUp = fake.pending("follow_up_agent");
    act(() => void fake.emit("corvane://agent-event", { runId: prepare.args.runId, sequence: 1, type: "ready" }));
    expect(store.get().stopping).toBe(false);
    expect(fake.pendingOf("abort_agent")).toHaveLength(0);
    await act(async () => followUp.resolve(null));
    await act(async () => fake.pending("abort_agent").resolve(null));
    act(() => void fake.emit("corvane://agent-event", { runId: prepare.args.runId, sequence: 2, type: "aborted" }));
    expect(store.get().turns[0].state).toBe("cancelled");
    expect(document.querySelector(".turn-state")!.textContent).toBe("Stopped");
    expect(store.get()).toMatchObject({ generating: false, stopping: false });
  });

  it("a stop racing the end of the turn leaves the complete turn as it is", async () => {
    const fake = agentReady().defer("abort_agent").install();
    const { store } = await ready(fake);
    const runId = await send(fake, "Go");
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    act(() => void fake.emit("corvane://agent-event", { runId, sequence: 1, type: "text_delta", text: "Done." }));
    act(() => void fake.emit("corvane://agent-event", { runId, sequence: 2, type: "changes", changes: [] }));
    await act(async () => {});
    await act(async () => fake.pending("abort_agent").reject("Start Ostra Agent first"));
    expect(store.get().turns[0]).toMatchObject({ state: "complete", response: "Done." });
    expect(inlineMessage()).toBe("Start Corvane first");
    expect(store.get()).toMatchObject({ generating: false, stopping: false });
  });

  it.each([
    ["a lost process ends the session", "AGENT_PROCESS_EXITED: Corvane lost the internal Agent output pipe: EOF", true],
    ["another failure keeps it", "The provider returned an empty test response", false],
  ])("after a failed event: %s", async (_, error, ended) => {
    const fake = agentReady().install();
    const { store } = await ready(fake);
    const runId = await send(fake, "Go");
    act(() => void fake.emit("corvane://agent-event", { runId, sequence: 1, type: "failed", error }));
    expect(store.get().turns[0].state).toBe("failed");
    fireEvent.change(field(), { target: { value: "Again" } });
    await act(async () => {});
    const session = fake.callsOf("prepare_agent").at(-1)!.args.runId;
    act(() => void fake.emit("corvane://agent-event", { runId: session, sequence: ended ? 1 : 2, type: "ready" }));
    expect(store.get()).toMatchObject({ generating: false, status: "Captured" });
    expect(sendButton().dataset.mode).toBe("send");
    fireEvent.keyDown(field(), { key: "Enter" });
    await act(async () => {});
    expect(fake.callsOf("follow_up_agent")).toHaveLength(2);
    const runs = fake.callsOf("prepare_agent").map((call) => call.args.runId);
    expect(runs).toHaveLength(ended ? 2 : 1);
    if (ended) expect(store.refs.runId).toBe(runs[1]);
    expect(new Set(runs).size).toBe(runs.length);
  });

  it("marks the cloud balance exhausted on a credits failure and offers to add funds", async () => {
    const fake = agentReady()
      .answer("get_cloud_credits_url", "https://cloud.example/settings/credits")
      .answer("open_url", null)
      .install();
    const { store } = await ready(fake);
    const runId = await send(fake, "Go");
    act(() => void fake.emit("corvane://agent-event", { runId, sequence: 1, type: "response", ok: false, error: "INSUFFICIENT_CREDITS" }));
    expect(store.get()).toMatchObject({ cloudBalanceBlocked: true, agentSessionReady: false, status: "Captured" });
    expect(store.refs.blockedCredits).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Add funds" }));
    await waitFor(() => expect(fake.callsOf("open_url")[0]?.args).toEqual({ url: "https://cloud.example/settings/credits" }));
  });

  it("hides an update found during a turn and shows it once the turn ends; Escape does not answer it unseen", async () => {
    const fake = agentReady().install();
    const { store, controller } = await ready(fake);
    const runId = await send(fake, "Go");
    fake.answer("check_for_update", { currentVersion: "1.0.6", version: "1.0.7", notes: null, publishedAt: null });
    await act(async () => controller().cloud.runUpdateCheck(false));
    expect(store.get().availableUpdate).not.toBeNull();
    expect(screen.queryByRole("region", { name: "A Corvane update is available" })).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    act(() => void fake.emit("corvane://agent-event", { runId, sequence: 1, type: "aborted" }));
    expect(screen.getByRole("region", { name: "A Corvane update is available" })).toBeTruthy();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the composer", () => {
  it.each([
    ["Enter sends", { key: "Enter" }, 1],
    ["Shift+Enter does not", { key: "Enter", shiftKey: true }, 0],
    ["nothing while composing", { key: "Enter", isComposing: true }, 0],
    ["nothing on key code 229", { key: "Enter", keyCode: 229 }, 0],
  ])("%s", async (_, key, sent) => {
    const fake = agentReady().install();
    await ready(fake);
    fireEvent.change(field(), { target: { value: "Go" } });
    await act(async () => {});
    fireEvent.keyDown(field(), key);
    await act(async () => {});
    expect(fake.callsOf("follow_up_agent")).toHaveLength(sent);
  });

  it("sends nothing between the composition's start and end", async () => {
    const fake = agentReady().install();
    await ready(fake);
    fireEvent.change(field(), { target: { value: "你好" } });
    fireEvent.compositionStart(field());
    fireEvent.keyDown(field(), { key: "Enter" });
    await act(async () => {});
    expect(fake.callsOf("follow_up_agent")).toHaveLength(0);
    fireEvent.compositionEnd(field());
    fireEvent.keyDown(field(), { key: "Enter" });
    await act(async () => {});
    expect(fake.callsOf("follow_up_agent")).toHaveLength(1);
  });

  it("opens settings for an unready model and keeps the text", async () => {
    const fake = agentReady().answer("get_ai_models", { ...readyModels, ready: false }).install();
    const { store, controller } = await ready(fake);
    act(() => store.set({ draft: "Go", modelSetupOpen: false }));
    await act(async () => controller().conversation.sendInstruction());
    expect(store.get()).toMatchObject({ settingsOpen: true, draft: "Go", turns: [] });
  });

  it("shows the security notice first when workspace access is off, then the settings", async () => {
    const fake = agentReady().answer("get_workspace_access", { enabled: false, noticeShown: false }).install();
    const { store, controller } = await ready(fake);
    act(() => store.set({ draft: "Go", securityNoticeOpen: false }));
    await act(async () => controller().conversation.sendInstruction());
    expect(store.get()).toMatchObject({ securityNoticeOpen: true, settingsOpen: false });
    act(() => store.set({ securityNoticeOpen: false, workspaceNoticeShown: true }));
    await act(async () => controller().conversation.sendInstruction());
    expect(store.get()).toMatchObject({ settingsOpen: true, draft: "Go" });
    expect(fake.callsOf("prepare_agent")).toHaveLength(0);
  });

  it("names a chosen configured specialist in the prompt, but not in the turn", async () => {
    const fake = agentReady()
      .answer("get_ai_models", { ...readyModels, models: [...readyModels.models, writerModel] })
      .answer("get_selected_model", "configured:text:writer")
      .install();
    const { store } = await ready(fake);
    await waitFor(() => expect(store.get().pickerKey).toBe("configured:text:writer"));
    await send(fake, "  Shorten  ");
    expect(fake.callsOf("follow_up_agent")[0].args.prompt).toMatch(/^The user selected the chat specialist with modelId "writer" .*\n\nShorten$/s);
    expect(store.get().turns[0].instruction).toBe("Shorten");
    expect(fake.callsOf("set_selected_model").map((c) => c.args.value)).toContain("configured:text:writer");
  });

  it("is disabled during a capture and shows its phase", async () => {
    const fake = agentReady().install();
    await ready(fake);
    act(() => void fake.emit("corvane://capture-progress", report(2, 1, "scanning")));
    expect(field().disabled).toBe(true);
    expect(field().placeholder).toBe("Checking files…");
    expect(screen.getByRole("button", { name: "Checking files…" })).toBeTruthy();
  });
});

import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { downloadPageUrl } from "../../src/config";
import { FakeCore } from "../support/fakeCore";
import { enoughStorage, mountShell, passingCore, readyModels, supportedPlatform, textCapture, writerModel } from "../support/shell";

const events = [
  "corvane://capture-progress",
  "corvane://capture-error",
  "corvane://captured",
  "corvane://agent-event",
  "corvane://open-settings",
  "corvane://new-task",
];
// The core's events; the shell's own deep-link event is subscribed apart from them, at mount.
const coreListens = (fake: FakeCore) => fake.callsOf("listen").filter((call) => String(call.args.event).startsWith("corvane://"));
const coreUnlistens = (fake: FakeCore) => fake.callsOf("unlisten").filter((call) => String(call.args.event).startsWith("corvane://"));
const coreUnlistened = (fake: FakeCore) => fake.unlistened.filter((entry) => entry.event.startsWith("corvane://"));
const initialLoad = ["get_ai_models", "get_workspace_access", "get_shortcuts", "get_selected_model", "get_current_capture"];

const layout = () => document.querySelector("main.shell")!.getAttribute("data-window-layout");
const dialogTitle = () => screen.queryByRole("alertdialog") ?? screen.queryByRole("dialog");
const inlineMessage = () => document.querySelector(".inline-message");
const report = (captureId: number, sequence: number, phase: string, error: string | null = null) => ({
  captureId, sequence, phase, discoveredFiles: 0, discoveredDirectories: 0, totalBytes: 0, totalFiles: null,
  completedFiles: 0, completedBytes: 0, currentPath: "", error,
});

beforeEach(() => {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["en-US"]);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__CORVANE__;
});

describe("start-up gates", () => {
  it("shows each checking face until its answer, then wires the events and loads the page once", async () => {
    const fake = passingCore().defer("get_platform_compatibility").defer("get_storage_readiness").install();
    const { store } = mountShell();
    expect(screen.getByRole("alertdialog", { name: "Checking Linux compatibility" }).dataset.error).toBe("false");
    expect(layout()).toBe("settings");
    await act(async () => fake.pending("get_platform_compatibility").resolve(supportedPlatform));
    expect(screen.getByRole("alertdialog", { name: "Checking available storage" })).toBeTruthy();
    expect(coreListens(fake)).toHaveLength(0);
    await act(async () => fake.pending("get_storage_readiness").resolve(enoughStorage));
    await waitFor(() => expect(fake.callsOf("get_current_capture")).toHaveLength(1));
    expect(coreListens(fake).map((call) => call.args.event)).toEqual(events);
    const order = fake.calls.map((call) => call.name);
    expect(order.indexOf("get_capture_progress")).toBeGreaterThan(order.lastIndexOf("listen"));
    for (const name of initialLoad) expect(fake.callsOf(name), name).toHaveLength(1);
    expect(dialogTitle()).toBeNull();
    await waitFor(() => expect(store.get().capture).toEqual(textCapture));
    expect(layout()).toBe("compact");
  });

  it("offers a retry after a failed platform check", async () => {
    const fake = passingCore().fail("get_platform_compatibility", "boom").install();
    mountShell();
    const gate = await screen.findByRole("alertdialog", { name: "Linux could not be checked" });
    expect(gate.dataset.error).toBe("true");
    fake.answer("get_platform_compatibility", supportedPlatform);
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await waitFor(() => expect(fake.callsOf("get_storage_readiness")).toHaveLength(1));
    await waitFor(() => expect(dialogTitle()).toBeNull());
  });

  it("keeps a platform that is not supported at the gate and quits from it", async () => {
    const fake = passingCore().answer("get_platform_compatibility", { ...supportedPlatform, supported: false }).install();
    mountShell();
    const gate = await screen.findByRole("alertdialog", { name: "Linux could not be checked" });
    expect(gate.dataset.error).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Quit Corvane" }));
    expect(fake.callsOf("quit_app")).toHaveLength(1);
    expect(fake.callsOf("get_storage_readiness")).toHaveLength(0);
  });

  it("clears the cache and checks again when storage is low", async () => {
    const low = { availableBytes: 1610612736, requiredBytes: 2147483648, sufficient: false };
    const fake = passingCore().answer("get_storage_readiness", low).install();
    const { store } = mountShell();
    const gate = await screen.findByRole("alertdialog", { name: "More storage space is needed" });
    expect(gate.textContent).toContain("1.5 GB is available. Corvane needs at least 2.0 GB free before it can start a task.");
    expect(gate.dataset.error).toBe("true");
    fake.answer("get_storage_readiness", enoughStorage).defer("clear_cache");
    fireEvent.click(screen.getByRole("button", { name: "Clear cache & retry" }));
    expect((screen.getByRole("button", { name: "Clear cache & retry" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.pending("clear_cache").resolve({ cacheBytes: 0, persistentBytes: 10, totalBytes: 10 }));
    await waitFor(() => expect(dialogTitle()).toBeNull());
    expect(store.get().storageUsage).toEqual({ cacheBytes: 0, persistentBytes: 10, totalBytes: 10 });
    expect(fake.calls.map((c) => c.name).filter((n) => n === "clear_cache" || n === "get_storage_readiness")).toEqual([
      "get_storage_readiness", "clear_cache", "get_storage_readiness",
    ]);
  });

  it("shows the failure face when clearing fails, whose retry checks storage again", async () => {
    const fake = passingCore()
      .answer("get_storage_readiness", { availableBytes: 1, requiredBytes: 2147483648, sufficient: false })
      .fail("clear_cache", "CAPTURE_BUSY")
      .install();
    mountShell();
    fireEvent.click(await screen.findByRole("button", { name: "Clear cache & retry" }));
    await screen.findByRole("alertdialog", { name: "Storage could not be checked" });
    fake.answer("get_storage_readiness", enoughStorage);
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await waitFor(() => expect(dialogTitle()).toBeNull());
    expect(fake.callsOf("clear_cache")).toHaveLength(1);
  });

  it("wires nothing while a gate is up, but the settings shortcut still opens settings", async () => {
    const fake = passingCore().fail("get_storage_readiness", "statvfs failed").install();
    const { store } = mountShell();
    await screen.findByRole("alertdialog", { name: "Storage could not be checked" });
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    expect(store.get().settingsOpen).toBe(true);
    expect(layout()).toBe("settings");
    expect(coreListens(fake)).toHaveLength(0);
    expect(fake.callsOf("get_ai_models")).toHaveLength(0);
  });

  it("stays at the platform gate's failure face without the bridge", async () => {
    mountShell();
    expect((await screen.findByRole("alertdialog", { name: "Linux could not be checked" })).dataset.error).toBe("true");
  });
});

describe("event wiring", () => {
  it("shows a failed subscription mapped and skips the first load", async () => {
    const fake = passingCore()
      .respond("listen", (args) =>
        args.event === "corvane://capture-progress"
          ? { ok: false, error: "Ostra Agent event bus unavailable" }
          : { ok: true, value: null })
      .install();
    mountShell();
    await waitFor(() => expect(inlineMessage()?.textContent).toBe("Corvane event bus unavailable"));
    expect(inlineMessage()!.getAttribute("data-error")).toBe("true");
    expect(fake.callsOf("get_ai_models")).toHaveLength(0);
  });

  it("hands a pulled report to the progress rule and then loads without a capture of its own", async () => {
    const fake = passingCore().answer("get_capture_progress", report(4, 2, "copying")).answer("get_current_capture", null).install();
    const { store } = mountShell();
    await waitFor(() => expect(fake.callsOf("get_current_capture")).toHaveLength(1));
    await waitFor(() => expect(store.get().captureActive).toBe(true));
    expect(fake.callsOf("capture_clipboard")).toHaveLength(0);
  });

  it("runs each handler on the state as it is when the event arrives", async () => {
    const fake = passingCore().answer("get_workspace_access", { enabled: false, noticeShown: false }).install();
    const { store } = mountShell();
    await screen.findByRole("dialog", { name: "Your originals stay safe" });
    act(() => void fake.emit("corvane://capture-progress", report(7, 3, "scanning")));
    act(() => void fake.emit("corvane://capture-progress", report(7, 2, "copying")));
    act(() => void fake.emit("corvane://capture-progress", report(6, 9, "copying")));
    expect(store.get().captureProgress).toMatchObject({ captureId: 7, sequence: 3, phase: "scanning" });
    act(() => void fake.emit("corvane://capture-progress", report(7, 4, "failed", "CAPTURE_ENTRY_LIMIT")));
    expect(store.get().captureActive).toBe(false);
    expect(inlineMessage()!.textContent).toBe(
      "The selected scope exceeds 25,000 file and directory entries. Choose fewer folders.",
    );
    act(() => void fake.emit("corvane://open-settings"));
    expect(store.get()).toMatchObject({ securityNoticeOpen: false, settingsOpen: true });
    act(() => void fake.emit("corvane://capture-error", "CAPTURE_BUSY"));
    // A refusal, although its words read like none.
    expect(inlineMessage()!.getAttribute("data-error")).toBe("true");
    act(() => void fake.emit("corvane://captured", { ...textCapture, captureId: 9 }));
    act(() => void fake.emit("corvane://captured", { ...textCapture, captureId: 8 }));
    expect(store.get().capture?.captureId).toBe(9);
    expect(store.refs.taskEpoch).toBe(2);
  });

  it("starts a new task on the shortcut's event and refuses while generating", async () => {
    const fake = passingCore().answer("reset_task", textCapture).install();
    const { store } = mountShell();
    await waitFor(() => expect(store.get().capture).toEqual(textCapture));
    act(() => store.set({ generating: true }));
    act(() => void fake.emit("corvane://new-task"));
    expect(fake.callsOf("reset_task")).toHaveLength(0);
    act(() => store.set({ generating: false }));
    await act(async () => void fake.emit("corvane://new-task"));
    await waitFor(() => expect(fake.callsOf("reset_task")).toHaveLength(1));
    await waitFor(() => expect(store.get().captureActive).toBe(false));
    expect(store.refs.taskEpoch).toBe(2);
  });

  it("ends every subscription at unmount, retrying a failed end up to three times", async () => {
    vi.useFakeTimers();
    const fake = passingCore().install();
    const { view } = mountShell();
    await vi.advanceTimersByTimeAsync(0);
    expect(coreListens(fake)).toHaveLength(6);
    fake.respond("unlisten", (args) =>
      args.event === "corvane://open-settings" ? { ok: false, error: "busy" } : { ok: true, value: null });
    view.unmount();
    expect(coreUnlistens(fake)).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(coreUnlistens(fake)).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(16);
    expect(coreUnlistens(fake)).toHaveLength(7);
    await vi.advanceTimersByTimeAsync(16);
    await vi.advanceTimersByTimeAsync(100);
    expect(coreUnlistens(fake)).toHaveLength(8);
    expect(coreUnlistened(fake)).toHaveLength(5);
    expect(fake.emit("corvane://open-settings")).toBe(1);
  });

  it("ends a subscription that arrives after the teardown, and leaves a failed one alone", async () => {
    const fake = passingCore().install();
    fake.respond("listen", (args) => (args.event === "corvane://agent-event" ? undefined : { ok: true, value: null }));
    const { view } = mountShell();
    await waitFor(() => expect(coreListens(fake)).toHaveLength(6));
    view.unmount();
    await waitFor(() => expect(coreUnlistened(fake)).toHaveLength(5));
    await act(async () => fake.pending("listen").resolve(null));
    await waitFor(() => expect(coreUnlistened(fake)).toHaveLength(6));
    expect(fake.callsOf("get_capture_progress")).toHaveLength(0);
  });
});

describe("first load", () => {
  it("opens the model prompt when no model is ready, then the security notice once it closes", async () => {
    const fake = passingCore()
      .answer("get_ai_models", { ...readyModels, models: [...readyModels.models, writerModel], ready: false })
      .answer("get_workspace_access", { enabled: false, noticeShown: false })
      .answer("get_selected_model", "configured:text:writer")
      .install();
    const { store } = mountShell();
    await screen.findByRole("dialog", { name: "Connect an AI model to continue" });
    expect(store.get()).toMatchObject({ pickerKey: "configured:text:writer", pickerRestored: true, securityNoticeOpen: true });
    fireEvent.click(screen.getByRole("button", { name: "Set up model" }));
    expect(store.get()).toMatchObject({ modelSetupOpen: false, settingsOpen: true });
    act(() => store.set({ settingsOpen: false }));
    expect(screen.getByRole("dialog", { name: "Your originals stay safe" })).toBeTruthy();
    fake.defer("set_workspace_access");
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(fake.pending("set_workspace_access").args).toEqual({ enabled: true });
    await act(async () => fake.pending("set_workspace_access").resolve({ enabled: true, noticeShown: true }));
    expect(dialogTitle()).toBeNull();
    expect(store.get()).toMatchObject({ workspaceAccessEnabled: true, workspaceNoticeShown: true });
  });

  it("keeps the notice and shows the mapped error when the choice cannot be stored", async () => {
    passingCore()
      .answer("get_workspace_access", { enabled: false, noticeShown: false })
      .fail("set_workspace_access", "Settings lock failed")
      .install();
    mountShell();
    fireEvent.click(await screen.findByRole("button", { name: "Not now" }));
    await waitFor(() => expect(inlineMessage()?.textContent).toBe("Settings lock failed"));
    expect(screen.getByRole("dialog", { name: "Your originals stay safe" })).toBeTruthy();
  });

  it.each([
    ["a failed model read opens the prompt", { get_ai_models: null }, { modelSetupOpen: true }],
    ["a picker choice of another kind is not restored", { get_selected_model: "cloud:x" },
      { pickerKey: "configured:agent:agent", pickerRestored: true }],
    ["a failed picker read still counts as restored", { get_selected_model: null },
      { pickerKey: "configured:agent:agent", pickerRestored: true }],
    ["failed reads keep their start values", { get_workspace_access: null, get_shortcuts: null },
      { workspaceAccessEnabled: false, workspaceNoticeShown: true, securityNoticeOpen: false, shortcutTexts: { useClipboard: "", newTask: "", openApp: "" } }],
  ])("%s", async (_, failures, expected) => {
    const fake = passingCore().answer("get_selected_model", "cloud:x").install();
    for (const name of Object.keys(failures)) fake.fail(name, "Settings lock failed");
    const { store } = mountShell();
    await waitFor(() => expect(store.get().pickerRestored).toBe(true));
    await waitFor(() => expect(store.get()).toMatchObject(expected));
  });

  it("captures the clipboard when there is no task and no report yet", async () => {
    const fake = passingCore().answer("get_current_capture", null).answer("capture_clipboard", 1).install();
    fake.respond("get_capture_progress", () =>
      ({ ok: true, value: fake.callsOf("capture_clipboard").length ? report(1, 1, "preparing") : null }));
    const { store } = mountShell();
    await waitFor(() => expect(fake.callsOf("capture_clipboard")).toHaveLength(1));
    await waitFor(() => expect(store.get().captureProgress).toMatchObject({ captureId: 1, phase: "preparing" }));
    expect(store.get().captureActive).toBe(true);
  });

  it("follows another running capture when its own is refused", async () => {
    const fake = passingCore().answer("get_current_capture", null).fail("capture_clipboard", "CAPTURE_BUSY").install();
    fake.respond("get_capture_progress", () =>
      ({ ok: true, value: fake.callsOf("capture_clipboard").length ? report(3, 5, "copying") : null }));
    const { store } = mountShell();
    await waitFor(() => expect(store.get().captureProgress?.captureId).toBe(3));
    expect(store.get().captureActive).toBe(true);
  });
});

describe("sign-in from the prompt", () => {
  it("says its start in the prompt and its end in the page", async () => {
    const fake = passingCore().answer("get_ai_models", { ...readyModels, ready: false }).answer("open_url", null).install();
    fake.defer("begin_login");
    mountShell();
    fireEvent.click(await screen.findByRole("button", { name: "Connect Corvane Cloud" }));
    expect(document.querySelector(".model-setup-notice .visually-hidden[role=status]")!.textContent).toBe("Opening Corvane Cloud sign-in in your browser…");
    await act(async () => fake.pending("begin_login").resolve("https://cloud.example/authorize?x=1"));
    await waitFor(() => expect(document.querySelector(".model-setup-notice")).toBeNull());
    expect(document.querySelector(".chat-dock .visually-hidden[role=status]")!.textContent).toBe("Continue signing in to Corvane Cloud in your browser.");
  });

  it("opens the authorization page and closes the prompt", async () => {
    const fake = passingCore().answer("get_ai_models", { ...readyModels, ready: false }).install();
    fake.answer("begin_login", "https://cloud.example/authorize?x=1").answer("open_url", null);
    const { store } = mountShell();
    fireEvent.click(await screen.findByRole("button", { name: "Connect Corvane Cloud" }));
    await waitFor(() => expect(store.get().modelSetupOpen).toBe(false));
    expect(fake.callsOf("open_url")[0].args).toEqual({ url: "https://cloud.example/authorize?x=1" });
    expect(store.get().signingIn).toBe(false);
  });

  it("shows a failed start mapped and keeps the prompt", async () => {
    const fake = passingCore().answer("get_ai_models", { ...readyModels, ready: false }).install();
    fake.defer("begin_login");
    const { store } = mountShell();
    fireEvent.click(await screen.findByRole("button", { name: "Connect Corvane Cloud" }));
    expect(store.get().signingIn).toBe(true);
    expect((screen.getByRole("button", { name: "Connect Corvane Cloud" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fake.pending("begin_login").reject("Desktop authentication required"));
    expect(inlineMessage()!.textContent).toBe(
      "Your Corvane Cloud sign-in expired. Reconnect your account in Settings to restore the available models.",
    );
    expect(store.get()).toMatchObject({ signingIn: false, modelSetupOpen: true });
  });
});

describe("updates", () => {
  const update = { currentVersion: "1.0.6", version: "1.0.7", notes: "**Faster** <b>capture</b>", publishedAt: null };

  it("checks by itself once, 4 s after mounting, and offers the update", async () => {
    vi.useFakeTimers();
    const fake = passingCore().answer("check_for_update", update).install();
    mountShell();
    await vi.advanceTimersByTimeAsync(3999);
    expect(fake.callsOf("check_for_update")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("check_for_update")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10000);
    expect(fake.callsOf("check_for_update")).toHaveLength(1);
    // A notice in the page, said politely, that leaves the focus in the composer.
    const notice = screen.getByRole("region", { name: "A Corvane update is available" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement?.tagName).toBe("TEXTAREA");
    expect(document.querySelector(".chat-dock .visually-hidden[role=status]")!.textContent).toBe("A Corvane update is available");
    expect(notice.querySelector(".update-version")!.textContent).toBe("v1.0.7");
    expect(notice.querySelector(".update-notes p")!.textContent).toBe("**Faster** <b>capture</b>");
    expect(notice.querySelector(".update-notes b")).toBeNull();
  });

  it("checks nothing without the bridge", async () => {
    vi.useFakeTimers();
    const { store } = mountShell();
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.get()).toMatchObject({ updateFeedback: "", availableUpdate: null, updateChecking: false });
  });

  it("stays silent after a failed automatic check", async () => {
    vi.useFakeTimers();
    const fake = passingCore().fail("check_for_update", "network down").install();
    const { store } = mountShell();
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("check_for_update")).toHaveLength(1);
    expect(store.get()).toMatchObject({ updateFeedback: "", updateError: "", message: null, availableUpdate: null });
  });

  it.each([
    ["an update", { ok: true, value: update }, "", update],
    ["no update", { ok: true, value: null }, "settings.update.upToDate", null],
    ["a failure", { ok: false, error: "dns error" }, "settings.update.unavailable", null],
  ] as const)("a manual check with %s", async (_, answer, feedback, offered) => {
    const fake = passingCore().install();
    fake.defer("check_for_update");
    const { store, controller } = mountShell();
    act(() => store.set({ updateFeedback: "settings.update.upToDate", updateError: "old" }));
    let done!: Promise<void>;
    act(() => void (done = controller().cloud.runUpdateCheck(true)));
    expect(store.get()).toMatchObject({ updateChecking: true, updateFeedback: "" });
    const call = fake.pending("check_for_update");
    await act(async () => (answer.ok ? call.resolve(answer.value) : call.reject(answer.error)));
    await act(async () => done);
    expect(store.get()).toMatchObject({ updateChecking: false, updateFeedback: feedback, availableUpdate: offered });
  });

  it("shows why an install failed and offers the download page", async () => {
    const fake = passingCore().install();
    fake.defer("install_update").answer("open_url", null);
    const { store } = mountShell();
    act(() => store.set({ availableUpdate: update, updateAsked: true }));
    fireEvent.click(screen.getByRole("button", { name: "Update and restart" }));
    expect(screen.getByRole("button", { name: "Downloading and installing…" })).toBeTruthy();
    // The start is said; the busy buttons keep the focus and refuse every press.
    expect(document.querySelector(".update-dialog .visually-hidden[role=status]")!.textContent).toBe("Downloading and installing…");
    for (const button of document.querySelectorAll(".update-dialog button")) expect(button.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    fireEvent.click(screen.getByRole("button", { name: "Downloading and installing…" }));
    expect(fake.callsOf("install_update")).toHaveLength(1);
    fireEvent.mouseDown(document.querySelector(".update-backdrop")!);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(store.get().availableUpdate).toEqual(update);
    await act(async () => fake.pending("install_update").reject("signature verification failed: download corrupt"));
    const reason = "The update signature does not match this installation. Download the latest official installer or contact support.";
    // Shown under the offer, and said once, at once.
    expect(document.querySelector(".update-dialog .update-error")!.textContent).toBe(reason);
    expect(document.querySelector(".update-dialog .visually-hidden[role=alert]")!.textContent).toBe(reason);
    fireEvent.click(screen.getByRole("button", { name: "Download from website" }));
    expect(fake.callsOf("open_url")[0].args).toEqual({ url: downloadPageUrl });
    // A press on the dialog's own card is no press on the backdrop.
    fireEvent.mouseDown(document.querySelector(".update-dialog")!);
    expect(store.get().availableUpdate).toEqual(update);
    fireEvent.mouseDown(document.querySelector(".update-backdrop")!);
    expect(store.get().availableUpdate).toBeNull();
  });

  it.each([
    ["an asked offer hidden by a turn is dismissed unseen", { updateAsked: true, generating: true }, null, null],
    ["a notice stays when Escape is pressed elsewhere", {}, null, update],
    ["a notice is answered by Escape inside it", {}, "Later", null],
  ] as const)("%s", async (_, change, focused, after) => {
    passingCore().install();
    const { store } = mountShell();
    act(() => store.set({ availableUpdate: update, ...change }));
    if (focused) screen.getByRole("button", { name: focused }).focus();
    fireEvent.keyDown(document.activeElement ?? window, { key: "Escape" });
    expect(store.get().availableUpdate).toEqual(after);
  });
});

describe("announcements", () => {
  it("says an error once: not again when Settings opens over it or closes", async () => {
    passingCore().install();
    const { store } = mountShell();
    await waitFor(() => expect(store.get().capture).not.toBeNull());
    act(() => store.set({ message: { error: true, text: "The selected Agent changes are no longer available" } }));
    const said = () => [...document.querySelectorAll("[role=alert], [role=status]")].map((region) => region.textContent).filter(Boolean);
    expect(said()).toEqual(["The selected Agent changes are no longer available"]);
    act(() => store.set({ settingsOpen: true }));
    expect(document.querySelector("aside.preferences .inline-message")!.textContent).toBe("The selected Agent changes are no longer available");
    expect(said()).toEqual([]);
    act(() => store.set({ settingsOpen: false }));
    expect(document.querySelector(".chat-dock .inline-message")).not.toBeNull();
    expect(said()).toEqual([]);
    // A new outcome is said again, even in the same words.
    act(() => store.set({ message: { error: true, text: "The selected Agent changes are no longer available" } }));
    expect(said()).toEqual(["The selected Agent changes are no longer available"]);
    // Drawn anew, so that the region changes and says it.
    const first = document.querySelector(".chat-dock [role=alert] .inline-message");
    act(() => store.set({ message: { error: true, text: "The selected Agent changes are no longer available" } }));
    expect(document.querySelector(".chat-dock [role=alert] .inline-message")).not.toBe(first);
  });
});

describe("keyboard", () => {
  it.each([
    ["Ctrl+, opens settings and closes the notice", { key: ",", ctrlKey: true }, { securityNoticeOpen: true },
      { settingsOpen: true, securityNoticeOpen: false }, true],
    ["a plain comma does nothing", { key: "," }, { securityNoticeOpen: true }, { settingsOpen: false, securityNoticeOpen: true }, false],
    ["Escape dismisses an asked offer first", { key: "Escape" }, { availableUpdate: {}, updateAsked: true, settingsOpen: true },
      { availableUpdate: null, settingsOpen: true }, false],
    ["Escape in Settings keeps the notice behind it", { key: "Escape" }, { availableUpdate: {}, settingsOpen: true },
      { availableUpdate: {}, settingsOpen: false }, false],
    ["Escape closes settings next", { key: "Escape" }, { settingsOpen: true }, { settingsOpen: false }, false],
    ["Escape keeps an offer being installed and closes settings", { key: "Escape" },
      { availableUpdate: {}, updateInstalling: true, settingsOpen: true }, { availableUpdate: {}, settingsOpen: false }, false],
  ])("%s", async (_, key, before, after, prevented) => {
    passingCore().install();
    const { store } = mountShell();
    await waitFor(() => expect(store.get().pickerRestored).toBe(true));
    act(() => store.set(before as never));
    const event = new KeyboardEvent("keydown", { ...key, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(event));
    expect(store.get()).toMatchObject(after);
    expect(event.defaultPrevented).toBe(prevented);
  });
});

describe("shell details", () => {
  it("reads the version once and pushes the tray labels once", async () => {
    const fake = passingCore().install();
    fake.version = "1.0.6";
    const { store } = mountShell();
    await waitFor(() => expect(store.get().versionText).toBe("1.0.6"));
    await waitFor(() => expect(store.get().capture).not.toBeNull());
    expect(fake.callsOf("app_version")).toHaveLength(1);
    expect(fake.callsOf("set_tray_labels")).toHaveLength(1);
  });

  it("keeps the dash when the version cannot be read", async () => {
    const fake = passingCore().install();
    fake.once("app_version", { ok: false, error: "Shell operation app_version is not allowed" });
    const { store } = mountShell();
    await waitFor(() => expect(store.get().pickerRestored).toBe(true));
    expect(store.get().versionText).toBe("—");
  });

  it("lays out the shell in its fixed order", async () => {
    new FakeCore().install();
    mountShell();
    const main = document.querySelector("main.shell")!;
    expect(main.querySelector(":scope > .preferences-backdrop.startup-gate .security-notice.startup-notice .notice-mark")).toBeTruthy();
    expect(main.lastElementChild!.matches("footer.chat-dock")).toBe(true);
  });
});

// Timelines of the settings panel, the model editor, the cloud account and the picker against the fake core.
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatBytes } from "../../src/format";
import { ShellController } from "../../src/shell/controller";
import { ShellStore } from "../../src/shell/state";
import { languageEntry, translatorFor } from "../../src/i18n";
import { FakeCore } from "../support/fakeCore";
import { mountShell, passingCore, readyModels, writerModel } from "../support/shell";

const inlineMessage = () => document.querySelector(".inline-message")?.textContent ?? "";
const panel = () => document.querySelector("aside.preferences") as HTMLElement | null;
const card = (id: string) => document.querySelector(`.model-card[data-model-id="${id}"]`) as HTMLElement;
const field = (scope: HTMLElement, label: string) => within(scope).getByLabelText(label) as HTMLInputElement & HTMLSelectElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

const signedIn = { ...readyModels, cloudAuthenticated: true };
const cloudAgent = {
  id: "agent", name: "Agent model", description: "", capability: "agent", kind: "corvane-cloud",
  providerLabel: "Corvane Cloud", baseUrl: "", model: "", hasApiKey: false, ready: true,
};
const catalog = (credits: number, fields: Record<string, unknown> = {}) => ({
  models: [
    { id: "c1", name: "Cloud One", provider: "Acme", capability: "chat", recommended: false },
    { id: "c2", name: "Cloud Two", provider: "Acme", capability: "chat", recommended: false },
    { id: "i1", name: "Painter", provider: "Acme", capability: "image", recommended: false },
    { id: "i2", name: "Sketcher", provider: "Other", capability: "image", recommended: false },
  ],
  preferences: { chatModelId: "c1", imageModelId: "i2" },
  credits,
  updatedAt: "now",
  ...fields,
});

beforeEach(() => {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(["en-US"]);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__CORVANE__;
});

async function ready(fake: FakeCore) {
  const mounted = mountShell();
  await waitFor(() => expect(fake.callsOf("get_current_capture").length).toBeGreaterThan(0));
  await act(async () => {});
  return mounted;
}

async function openPanel(fake: FakeCore) {
  const mounted = await ready(fake);
  act(() => mounted.controller().settings.open());
  await act(async () => {});
  return mounted;
}

describe("the cloud balance", () => {
  type Step = ["catalog", number] | ["credits-failure"] | ["auth-failure"] | ["other-failure"];
  // Each step and whether the cloud options are blocked after it.
  it.each<[string, Array<[Step, boolean]>]>([
    ["a credits failure with 5 credits blocks until a catalog shows more", [
      [["catalog", 5], false], [["credits-failure"], true], [["catalog", 5], true], [["catalog", 6], false]]],
    ["an empty catalog blocks by itself and a refilled one unblocks", [
      [["catalog", 0], true], [["catalog", 0], true], [["catalog", 1], false]]],
    ["a balance of zero or less blocks each time; the first one above the figure unblocks", [
      [["catalog", -3], true], [["catalog", -1], true], [["catalog", 1], false]]],
    ["a credits failure without a catalog counts from 0", [
      [["credits-failure"], true], [["catalog", 0], true], [["catalog", 1], false]]],
    ["a credits failure after a dropped catalog keeps the earlier figure", [
      [["catalog", 4], false], [["credits-failure"], true], [["other-failure"], true], [["credits-failure"], true],
      [["catalog", 4], true], [["catalog", 5], false]]],
    ["an expired sign-in unblocks", [[["catalog", 0], true], [["auth-failure"], false], [["catalog", 3], false]]],
  ])("%s", async (_, steps) => {
    const fake = new FakeCore().install();
    const store = new ShellStore();
    const t = translatorFor(languageEntry("en"));
    const controller = new ShellController(store, () => t);
    store.set({ modelSettings: { ...signedIn, models: [cloudAgent] } });
    for (const [[kind, credits], blocked] of steps) {
      if (kind === "catalog") fake.once("get_cloud_models", { ok: true, value: catalog(credits!) });
      if (kind === "auth-failure") {
        fake.once("get_cloud_models", { ok: false, error: "AUTH_REQUIRED: The Corvane Cloud session expired. Reconnect your account in Settings." });
      }
      if (kind === "other-failure") fake.once("get_cloud_models", { ok: false, error: "Corvane could not load the Cloud model catalog" });
      if (kind === "credits-failure") controller.cloud.markCreditsBlocked();
      else await controller.cloud.refreshCloudCatalog(true);
      expect(store.get().cloudBalanceBlocked, `${kind} ${credits ?? ""}`).toBe(blocked);
    }
  });

  it("returns to signed out on an expired sign-in and says so even when quiet", async () => {
    const fake = new FakeCore().fail("get_cloud_models", "AUTH_REQUIRED: expired").install();
    const store = new ShellStore();
    const controller = new ShellController(store, () => translatorFor(languageEntry("en")));
    store.set({ modelSettings: { ...signedIn, models: [cloudAgent, { ...writerModel, kind: "corvane-cloud" }, writerModel] } });
    await controller.cloud.refreshCloudCatalog(true);
    expect(fake.callsOf("get_cloud_models")).toHaveLength(1);
    const { modelSettings, message, cloudCatalog } = store.get();
    expect(modelSettings.cloudAuthenticated).toBe(false);
    expect(modelSettings.models.map((m) => m.ready)).toEqual([false, false, true]);
    expect(modelSettings.ready).toBe(false);
    expect(cloudCatalog).toBeNull();
    expect(message).toEqual({ error: true, key: "message.cloudAuthorizationRequired", params: undefined });
  });

  it("drops the catalog on any failure but shows other failures only when not quiet", async () => {
    new FakeCore().fail("get_cloud_models", "Corvane could not load the Cloud model catalog").install();
    const store = new ShellStore();
    const controller = new ShellController(store, () => translatorFor(languageEntry("en")));
    store.set({ cloudCatalog: catalog(3), modelSettings: signedIn });
    await controller.cloud.refreshCloudCatalog(true);
    expect(store.get()).toMatchObject({ cloudCatalog: null, message: null });
    await controller.cloud.refreshCloudCatalog(false);
    expect(store.get().message).toEqual({ error: true, text: "Corvane could not load the Cloud model catalog" });
    expect(store.get().modelSettings.cloudAuthenticated).toBe(true);
  });
});

describe("the settings panel", () => {
  it("reads the storage usage at every opening and drops an answer that comes after closing", async () => {
    const fake = passingCore().install();
    const { controller, store } = await ready(fake);
    act(() => controller().settings.open());
    expect(screen.getByRole("dialog", { name: "Settings" })).toBe(panel()!.closest("dialog"));
    expect(within(panel()!).getByText("Loading…")).toBeTruthy();
    act(() => controller().settings.close());
    await act(async () => fake.pending("get_storage_usage").resolve({ cacheBytes: 1, persistentBytes: 1, totalBytes: 2 }));
    expect(store.get().storageUsage).toBeNull();
    act(() => controller().settings.open());
    expect(fake.callsOf("get_storage_usage")).toHaveLength(2);
    await act(async () => fake.pending("get_storage_usage").resolve({ cacheBytes: 2048, persistentBytes: 0, totalBytes: 3 * 1048576 }));
    expect(document.querySelector(".storage-summary span")!.textContent).toBe(`${formatBytes(2048)} cache · 3.0 MB total`);
    act(() => controller().settings.close());
    act(() => controller().settings.open());
    await act(async () => fake.pending("get_storage_usage").reject("Permission denied"));
    expect(store.get().storageUsage).toBeNull();
    expect(within(panel()!).getByText("Loading…")).toBeTruthy();
  });

  it.each([
    ["a press on the backdrop", () => fireEvent.mouseDown(document.querySelector(".preferences-backdrop")!), false],
    ["a press inside the panel", () => fireEvent.mouseDown(panel()!), true],
    ["the header's close button", () => fireEvent.click(button("Close")), false],
    ["the footer's close button", () => fireEvent.click(button("Close settings")), false],
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" }), false],
  ])("after %s is open: %s", async (_, act_, open) => {
    const fake = passingCore().answer("get_storage_usage", { cacheBytes: 0, persistentBytes: 0, totalBytes: 0 }).install();
    const { store } = await openPanel(fake);
    act(act_);
    expect(store.get().settingsOpen).toBe(open);
    expect(panel() !== null).toBe(open);
  });

  it("opens from the tray's event and the picker's configure action, which a send for an unready setup also reaches", async () => {
    const fake = passingCore().answer("get_ai_models", { ...readyModels, models: [], ready: false }).install();
    const { store } = await ready(fake);
    fireEvent.click(document.querySelector(".composer-model-setup")!);
    expect(store.get().settingsOpen).toBe(true);
    act(() => store.set({ settingsOpen: false, securityNoticeOpen: true }));
    act(() => void fake.emit("corvane://open-settings"));
    expect(store.get()).toMatchObject({ settingsOpen: true, securityNoticeOpen: false });
  });

  it("clears the cache and the undo state, and keeps undo after a failure", async () => {
    const fake = passingCore().answer("get_storage_usage", { cacheBytes: 10, persistentBytes: 0, totalBytes: 10 }).install();
    const { store } = await openPanel(fake);
    act(() => store.set({ undoAvailable: true, undoGroupId: "g1" }));
    fake.once("clear_cache", { ok: false, error: "CAPTURE_BUSY" });
    fireEvent.click(button("Clear cache"));
    await waitFor(() => expect(inlineMessage()).toBe("A workspace import or cache cleanup is already in progress. Wait for it to finish."));
    expect(store.get()).toMatchObject({ undoAvailable: true, undoGroupId: "g1", clearingCache: false });
    fireEvent.click(button("Clear cache"));
    expect(button("Clearing…").disabled).toBe(true);
    await act(async () => fake.pending("clear_cache").resolve({ cacheBytes: 0, persistentBytes: 0, totalBytes: 0 }));
    expect(store.get()).toMatchObject({ undoAvailable: false, undoGroupId: null, clearingCache: false });
    expect(store.get().storageUsage).toEqual({ cacheBytes: 0, persistentBytes: 0, totalBytes: 0 });
    expect(inlineMessage()).toBe("Temporary files and undo history were cleared.");
  });

  it("changes a shortcut, shows the previous one after a refusal, and shows a hand-edited text as itself", async () => {
    const fake = passingCore()
      .answer("get_shortcuts", { useClipboard: "shift+super+Space", newTask: "control+alt+KeyJ", openApp: "shift+alt+Space" })
      .install();
    const { store } = await openPanel(fake);
    const rows = document.querySelectorAll(".shortcut-setting-row");
    expect(rows).toHaveLength(4);
    expect(rows[0].querySelector("kbd")!.textContent).toBe("Ctrl + C");
    const newTask = screen.getByRole("combobox", { name: "New task" }) as HTMLSelectElement;
    expect(newTask.options).toHaveLength(7);
    expect(newTask.selectedOptions[0].textContent).toBe("control+alt+KeyJ");
    const useClipboard = screen.getByRole("combobox", { name: "Use current clipboard" }) as HTMLSelectElement;
    expect(useClipboard.selectedOptions[0].textContent).toBe("Super + Shift + Space");

    fake.once("set_shortcut", { ok: false, error: "That shortcut is already assigned to another Corvane action" });
    fireEvent.change(useClipboard, { target: { value: "shift+alt+Space" } });
    await waitFor(() => expect(inlineMessage()).toBe("That shortcut is already assigned to another Corvane action"));
    expect(useClipboard.value).toBe("shift+super+Space");

    fireEvent.change(useClipboard, { target: { value: "alt+super+KeyK" } });
    expect(fake.pending("set_shortcut").args).toEqual({ action: "useClipboard", value: "alt+super+KeyK" });
    await act(async () => fake.pending("set_shortcut").resolve("alt+super+KeyK"));
    expect(store.get().shortcutTexts.useClipboard).toBe("alt+super+KeyK");
    expect(useClipboard.selectedOptions[0].textContent).toBe("Super + Alt + K");
    expect(inlineMessage()).toBe("Global shortcut updated.");
  });

  it("changes workspace access and keeps both flags after a refusal", async () => {
    const fake = passingCore().install();
    const { store } = await openPanel(fake);
    const toggle = screen.getByRole("checkbox", { name: /Allow Corvane to work on copied items/ }) as HTMLInputElement;
    expect(toggle.checked).toBe(true);
    fake.once("set_workspace_access", { ok: false, error: "Settings lock failed" });
    fireEvent.click(toggle);
    await waitFor(() => expect(inlineMessage()).toBe("Settings lock failed"));
    expect(toggle.checked).toBe(true);
    fake.answer("set_workspace_access", { enabled: false, noticeShown: true });
    fireEvent.click(toggle);
    await waitFor(() => expect(toggle.checked).toBe(false));
    expect(fake.callsOf("set_workspace_access").map((c) => c.args)).toEqual([{ enabled: false }, { enabled: false }]);
    expect(store.get()).toMatchObject({ workspaceAccessEnabled: false, workspaceNoticeShown: true });
  });

  it("changes the language from the language choice", async () => {
    const fake = passingCore().install();
    await openPanel(fake);
    const choice = screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement;
    expect([...choice.options].map((o) => o.value)).toEqual(["system", "en", "zh", "de", "fr", "es", "pt"]);
    expect(choice.value).toBe("system");
    fireEvent.change(choice, { target: { value: "de" } });
    await waitFor(() => expect(document.documentElement.lang).toBe("de-DE"));
    expect(screen.getByRole("dialog", { name: "Einstellungen" })).toBeTruthy();
    await waitFor(() => expect(fake.callsOf("set_language_preference").at(-1)!.args).toEqual({ value: "de" }));
  });

  it("shows the version and runs the manual update check", async () => {
    const fake = passingCore().install();
    await openPanel(fake);
    await waitFor(() => expect(within(panel()!).getByText("Version 1.0.6")).toBeTruthy());
    fake.defer("check_for_update");
    fireEvent.click(button("Check for updates"));
    expect(button("Checking…").disabled).toBe(true);
    await act(async () => fake.pending("check_for_update").resolve(null));
    expect(document.querySelector(".update-feedback")!.textContent).toBe("Corvane is up to date.");
  });
});

describe("the cloud box", () => {
  const text = () => document.querySelector(".cloud-recommendation p")!.textContent;
  const actions = () => [...document.querySelectorAll(".cloud-recommendation-actions > *")].map((node) => node.textContent);
  it.each([
    ["signed out", readyModels, null, ["Connect Corvane Cloud"], "Sign in once and start using our managed model catalog—no API keys, base URLs, or provider setup."],
    ["signed in with a direct agent", signedIn, catalog(5), ["Use Corvane Cloud"],
      "Your Cloud account is connected. Select it for the Agent to use Corvane without managing provider credentials."],
    ["signed in with the cloud agent", { ...signedIn, models: [cloudAgent] }, catalog(5), ["Connected", "Refresh models"],
      "Cloud is connected and selected for the Agent. Managed chat and image models are ready to use."],
    ["signed in with an empty balance", { ...signedIn, models: [cloudAgent] }, catalog(0), ["Add funds", "Refresh models"],
      "Your Cloud balance is empty. Add funds before choosing a managed model."],
  ])("%s", async (_, models, cloud, buttons, description) => {
    const fake = passingCore().answer("get_ai_models", models).install();
    if (cloud) fake.answer("get_cloud_models", cloud);
    await openPanel(fake);
    await waitFor(() => expect(actions()).toEqual(buttons));
    expect(text()).toBe(description);
    expect(document.querySelector(".cloud-recommendation")!.getAttribute("data-connected")).toBe(String(models.cloudAuthenticated));
  });

  it("switches the agent's draft to the cloud without saving, and runs the funding page and refresh", async () => {
    const fake = passingCore().answer("get_ai_models", signedIn).answer("get_cloud_models", catalog(5)).install();
    const { store } = await openPanel(fake);
    fireEvent.click(await screen.findByRole("button", { name: "Use Corvane Cloud" }));
    expect(store.get().modelDrafts[0]).toMatchObject({ kind: "corvane-cloud", baseUrl: "", model: "", apiKey: "" });
    expect(fake.callsOf("save_ai_models")).toHaveLength(0);
    expect(text()).toBe("Cloud is connected and selected for the Agent. Managed chat and image models are ready to use.");

    act(() => store.set({ cloudBalanceBlocked: true }));
    fake.answer("get_cloud_credits_url", "https://cloud.example/settings/credits").answer("open_url", null);
    fireEvent.click(button("Add funds"));
    await waitFor(() => expect(fake.callsOf("open_url").map((c) => c.args)).toEqual([{ url: "https://cloud.example/settings/credits" }]));
    fake.fail("get_cloud_models", "Corvane could not load the Cloud model catalog");
    fireEvent.click(button("Refresh models"));
    await waitFor(() => expect(inlineMessage()).toBe("Corvane could not load the Cloud model catalog"));
  });

  it("signs in from the panel with a spinner while the request runs", async () => {
    const fake = passingCore().install();
    await openPanel(fake);
    fireEvent.click(button("Connect Corvane Cloud"));
    expect(button("Connect Corvane Cloud").disabled).toBe(true);
    expect(document.querySelector(".cloud-recommendation-actions .spin")).not.toBeNull();
    await act(async () => fake.pending("begin_login").resolve("https://cloud.example/desktop/authorize?x=1"));
    await act(async () => fake.pending("open_url").resolve(null));
    expect(button("Connect Corvane Cloud").disabled).toBe(false);
  });

  it("offers the cloud image models while the cloud agent is selected, and keeps the choice after a refusal", async () => {
    const fake = passingCore().answer("get_ai_models", { ...signedIn, models: [cloudAgent] }).answer("get_cloud_models", catalog(5)).install();
    const { store, controller } = await openPanel(fake);
    const choice = (await screen.findByRole("combobox", { name: "Image model" })) as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual(["Painter · Acme", "Sketcher · Other"]);
    expect(choice.value).toBe("i2");
    expect((field(choice.closest(".model-card") as HTMLElement, "Provider") as HTMLInputElement).value).toBe("Corvane Cloud");

    fireEvent.change(choice, { target: { value: "i1" } });
    expect(store.get().busyAction).toBe("cloud-image");
    expect(choice.disabled).toBe(true);
    expect(fake.pending("set_cloud_model").args).toEqual({ capability: "image", modelId: "i1" });
    await act(async () => fake.pending("set_cloud_model").reject("Corvane could not save the Cloud model selection"));
    expect(choice.value).toBe("i2");
    expect(inlineMessage()).toBe("Corvane could not save the Cloud model selection");
    expect(store.get().busyAction).toBe("");

    fireEvent.change(choice, { target: { value: "i1" } });
    await act(async () => fake.pending("set_cloud_model").resolve({ chatModelId: "c1", imageModelId: "i1" }));
    expect(choice.value).toBe("i1");

    act(() => store.set({ cloudBalanceBlocked: true }));
    expect(choice.disabled).toBe(true);
    await act(async () => controller().settings.chooseCloudImageModel("i2"));
    expect(fake.callsOf("set_cloud_model")).toHaveLength(2);
  });
});

describe("the model editor", () => {
  it("adds a text model, switches its provider, saves with a typed key and closes the panel", async () => {
    const fake = passingCore().install();
    fake.defer("save_ai_models");
    const { store, controller } = await openPanel(fake);
    fireEvent.click(button("Add text model"));
    fireEvent.click(button("Add text model"));
    const [agent, first, second] = store.get().modelDrafts;
    expect(first.id).not.toBe(second.id);
    expect(first.name).toBe("Text model");
    fireEvent.click(screen.getAllByRole("button", { name: "Remove Text model" })[1]);
    expect(store.get().modelDrafts.map((d) => d.id)).toEqual([agent.id, first.id]);

    const view = card(first.id);
    fireEvent.change(field(view, "Provider"), { target: { value: "anthropic" } });
    expect(field(view, "API base URL").value).toBe("https://api.anthropic.com/v1");
    expect(field(view, "Model ID").placeholder).toBe("Your Claude model");
    fireEvent.change(field(view, "Model ID"), { target: { value: "claude-x" } });
    fireEvent.change(field(view, "API key"), { target: { value: "sk-typed" } });
    fireEvent.change(field(view, "Display name"), { target: { value: "Writer" } });
    expect(field(view, "API key").type).toBe("password");
    expect(field(view, "API key").autocomplete).toBe("off");
    expect(field(view, "API key").placeholder).toBe("Required");

    fireEvent.click(button("Save model setup"));
    const sent = fake.pending("save_ai_models").args as { input: { models: Array<Record<string, unknown>> } };
    expect(sent.input.models[1]).toEqual({
      id: first.id, name: "Writer", description: "Use for focused writing, analysis, or transformation.", capability: "text",
      kind: "anthropic", baseUrl: "https://api.anthropic.com/v1", model: "claude-x", apiKey: "sk-typed",
    });
    expect(button("Saving…").disabled).toBe(true);
    expect((within(view).getByRole("button", { name: "Save & test this model" }) as HTMLButtonElement).disabled).toBe(true);
    expect(button("Add text model").disabled).toBe(false);
    // A second press while saving sends nothing more.
    await act(async () => controller().settings.saveModelSetup());
    expect(fake.callsOf("save_ai_models")).toHaveLength(1);

    const answer = {
      ...readyModels,
      models: [readyModels.models[0], { ...writerModel, id: first.id, kind: "anthropic", providerLabel: "Anthropic",
        baseUrl: "https://api.anthropic.com/v1", model: "claude-x" }],
    };
    await act(async () => fake.pending("save_ai_models").resolve(answer));
    expect(store.get().settingsOpen).toBe(false);
    expect(inlineMessage()).toBe("2 models saved.");
    expect(store.get().modelDrafts.every((d) => d.apiKey === "")).toBe(true);
    expect(store.get().busyAction).toBe("");

    act(() => store.set({ settingsOpen: true }));
    const reopened = card(first.id);
    expect(field(reopened, "API key").value).toBe("");
    expect(field(reopened, "API key").placeholder).toBe("Stored in your desktop keyring (Secret Service)");
    fireEvent.change(field(reopened, "API base URL"), { target: { value: "https://api.anthropic.com/v1/" } });
    expect(field(reopened, "API key").placeholder).toBe("Stored in your desktop keyring (Secret Service)");
    fireEvent.change(field(reopened, "API base URL"), { target: { value: "https://proxy.example/v1" } });
    expect(field(reopened, "API key").placeholder).toBe("Required");
  });

  it("keeps the panel and the drafts after a refused save, and says one model saved in the singular", async () => {
    const fake = passingCore().fail("save_ai_models", "Enter an API key for Agent model").install();
    const { store } = await openPanel(fake);
    fireEvent.change(field(card("agent"), "Model ID"), { target: { value: "gpt-next" } });
    fireEvent.click(button("Save model setup"));
    // The refusal names the agent's key: it shows under that field, which is marked and focused.
    const key = field(card("agent"), "API key");
    await waitFor(() => expect(key.getAttribute("aria-invalid")).toBe("true"));
    const error = document.getElementById(key.getAttribute("aria-describedby")!)!;
    expect([error.className, error.getAttribute("role"), error.textContent]).toEqual([
      "field-error", "alert", "Enter an API key for Agent model",
    ]);
    expect(document.activeElement).toBe(key);
    expect(inlineMessage()).toBe("");
    expect(store.get().settingsOpen).toBe(true);
    expect(store.get().modelDrafts[0].model).toBe("gpt-next");
    expect(store.get().busyAction).toBe("");
    fake.answer("save_ai_models", readyModels);
    fireEvent.click(button("Save model setup"));
    await waitFor(() => expect(inlineMessage()).toBe("1 model saved."));
    expect(key.isConnected && key.hasAttribute("aria-invalid")).toBe(false);
    expect(store.get()).toMatchObject({ settingsOpen: false, modelSetupOpen: false });
    expect(store.get().modelDrafts[0].model).toBe("gpt");
  });

  it("saves and tests one model, keeping the panel open, and leaves the setup saved after a failed test", async () => {
    const withWriter = { ...readyModels, models: [...readyModels.models, writerModel] };
    const fake = passingCore().answer("get_ai_models", withWriter).install();
    const { store } = await openPanel(fake);
    fireEvent.change(field(card("writer"), "API key"), { target: { value: "sk-new" } });
    fireEvent.click(within(card("writer")).getByRole("button", { name: "Save & test this model" }));
    expect(store.get().busyAction).toBe("writer");
    expect(within(card("writer")).getByRole("button", { name: "Testing…" })).toBeTruthy();
    expect((fake.pending("save_ai_models").args as any).input.models[1].apiKey).toBe("sk-new");
    await act(async () => fake.pending("save_ai_models").resolve({ ...withWriter, ready: false }));
    expect(store.get().modelDrafts[1].apiKey).toBe("");
    expect(store.get().modelSetupOpen).toBe(true);
    expect(fake.pending("test_ai_model").args).toEqual({ modelId: "writer" });
    await act(async () => fake.pending("test_ai_model").resolve("Writer is ready."));
    expect(inlineMessage()).toBe("Writer is ready.");
    expect(store.get()).toMatchObject({ settingsOpen: true, busyAction: "" });

    fake.answer("save_ai_models", withWriter).fail("test_ai_model", "OpenAI rejected the request (401)");
    fireEvent.click(within(card("writer")).getByRole("button", { name: "Save & test this model" }));
    await waitFor(() => expect(inlineMessage()).toBe("OpenAI rejected the request (401)"));
    expect(store.get().modelSettings).toEqual(withWriter);
    expect(store.get().busyAction).toBe("");

    fake.fail("save_ai_models", "Each configured model must have a unique identifier");
    fireEvent.click(within(card("writer")).getByRole("button", { name: "Save & test this model" }));
    await waitFor(() => expect(inlineMessage()).toBe("Each configured model must have a unique identifier"));
    expect(fake.callsOf("test_ai_model")).toHaveLength(2);
  });

  it("lists a provider's models with the draft as it stands and drops the list when the base URL changes", async () => {
    const fake = passingCore().install();
    const { store } = await openPanel(fake);
    const view = card("agent");
    fireEvent.change(field(view, "API key"), { target: { value: "sk-typed" } });
    fireEvent.click(within(view).getByRole("button", { name: "Load models from provider" }));
    expect(fake.pending("list_ai_provider_models").args).toEqual({
      input: { capability: "agent", kind: "openai", baseUrl: "https://api.openai.com/v1", apiKey: "sk-typed" },
    });
    expect(within(view).getByRole("button", { name: "Loading…" }).hasAttribute("disabled")).toBe(true);
    expect(button("Save model setup").disabled).toBe(true);
    await act(async () => fake.pending("list_ai_provider_models").resolve([
      { id: "gpt", name: "gpt" }, { id: "gpt-mini", name: "GPT Mini" },
    ]));
    expect(inlineMessage()).toBe("2 compatible models loaded from the provider.");
    const list = field(view, "Available models");
    expect([...list.options].map((o) => [o.value, o.textContent])).toEqual([
      ["", "Choose a model…"], ["gpt", "gpt"], ["gpt-mini", "GPT Mini · gpt-mini"],
    ]);
    expect(list.value).toBe("gpt");
    fireEvent.change(list, { target: { value: "gpt-mini" } });
    expect(field(view, "Model ID").value).toBe("gpt-mini");
    fireEvent.change(field(view, "Model ID"), { target: { value: "custom" } });
    expect(field(view, "Available models").value).toBe("");
    expect(within(view).getByRole("button", { name: "Refresh model list" })).toBeTruthy();

    fake.fail("list_ai_provider_models", "OpenAI returned no compatible models; enter a model ID manually");
    fireEvent.click(within(view).getByRole("button", { name: "Refresh model list" }));
    await waitFor(() => expect(inlineMessage()).toBe("OpenAI returned no compatible models; enter a model ID manually"));
    expect(store.get().discoveredModels.agent).toHaveLength(2);

    fireEvent.change(field(view, "API base URL"), { target: { value: "https://api.openai.com/v2" } });
    expect(within(view).queryByLabelText("Available models")).toBeNull();
    expect(store.get().discoveredModels).toEqual({});
  });

  it("drops a listed model set when the provider changes, and keeps it through a save", async () => {
    const fake = passingCore().answer("list_ai_provider_models", [{ id: "m", name: "M" }]).answer("save_ai_models", readyModels).install();
    const { store } = await openPanel(fake);
    fireEvent.click(within(card("agent")).getByRole("button", { name: "Load models from provider" }));
    await waitFor(() => expect(within(card("agent")).getByLabelText("Available models")).toBeTruthy());
    fireEvent.click(button("Save model setup"));
    await waitFor(() => expect(store.get().settingsOpen).toBe(false));
    expect(store.get().discoveredModels.agent).toEqual([{ id: "m", name: "M" }]);
    act(() => store.set({ settingsOpen: true }));
    fireEvent.change(field(card("agent"), "Provider"), { target: { value: "groq" } });
    expect(store.get().discoveredModels).toEqual({});
  });

  it("offers each draft its providers: images two, the agent the cloud only while available and not while blocked", async () => {
    const fake = passingCore().install();
    const { store } = await openPanel(fake);
    fireEvent.click(button("Add image model"));
    const image = store.get().modelDrafts[1];
    expect(image).toMatchObject({ name: "Image model", kind: "openrouter", baseUrl: "https://openrouter.ai/api/v1" });
    const imageProviders = field(card(image.id), "Provider");
    expect([...imageProviders.options].map((o) => o.textContent)).toEqual(["OpenRouter", "Custom OpenAI-compatible"]);
    expect(within(card(image.id)).queryByLabelText("Display name")).toBeNull();
    expect(card(image.id).querySelector(".model-card-header span")!.getAttribute("data-capability")).toBe("image");

    const agentProviders = () => [...field(card("agent"), "Provider").options];
    expect(agentProviders().map((o) => o.value)).toEqual([
      "corvane-cloud", "openai", "anthropic", "gemini", "deepseek", "openrouter", "groq", "mistral", "custom-openai",
    ]);
    expect(agentProviders()[0].disabled).toBe(false);
    act(() => store.set({ cloudBalanceBlocked: true }));
    expect(agentProviders()[0].disabled).toBe(true);
    act(() => store.set({ modelSettings: { ...store.get().modelSettings, cloudAvailable: false } }));
    expect(agentProviders().map((o) => o.value)).not.toContain("corvane-cloud");
    expect(document.querySelector(".cloud-recommendation")).toBeNull();
  });

  it.each([
    ["signed out", readyModels, false, "Connect your account above to use managed chat and image models."],
    ["signed in", signedIn, false, "Cloud is connected. The Agent can use its managed chat and image models."],
    ["signed in with an empty balance", signedIn, true, "Your Cloud balance is empty. Add funds before choosing a managed model."],
  ])("ends a cloud agent's card with its note when %s", async (_, models, blocked, note) => {
    const fake = passingCore().answer("get_ai_models", { ...models, models: [cloudAgent] }).answer("get_cloud_models", catalog(5)).install();
    const { store } = await openPanel(fake);
    act(() => store.set({ cloudBalanceBlocked: blocked }));
    const view = card("agent");
    expect(within(view).queryByLabelText("API key")).toBeNull();
    expect(view.querySelector(".provider-fields > small")!.textContent).toBe(note);
  });
});

describe("sign-in from a deep link", () => {
  const callback = "corvane://auth/callback?state=s&code=c&request_id=r";
  const signedOutCore = () => passingCore().answer("get_ai_models", { ...readyModels, models: [cloudAgent], ready: false });

  it("completes a callback of a later opening once, reloads the models and the catalog and closes the prompt", async () => {
    const fake = signedOutCore().answer("opened_urls", null).install();
    const { store } = await ready(fake);
    expect(store.get().modelSetupOpen).toBe(true);
    act(() => void fake.emit("shell://open-url", ["https://elsewhere.example", callback, "corvane://auth/callback?other"]));
    expect(fake.pending("complete_login").args).toEqual({ callbackUrl: callback });
    act(() => void fake.emit("shell://open-url", [callback]));
    fake.answer("get_ai_models", { ...signedIn, models: [cloudAgent] });
    act(() => store.set({ modelDrafts: [{ ...store.get().modelDrafts[0], model: "edited" }] }));
    await act(async () => fake.pending("complete_login").resolve(null));
    expect(fake.callsOf("complete_login")).toHaveLength(1);
    expect(store.get().modelSettings.cloudAuthenticated).toBe(true);
    expect(store.get().modelDrafts[0].model).toBe("edited");
    expect(store.get().modelSetupOpen).toBe(true);
    await act(async () => fake.pending("get_cloud_models").reject("Corvane could not load the Cloud model catalog"));
    expect(store.get().modelSetupOpen).toBe(false);
    expect(inlineMessage()).toBe("Corvane Cloud connected securely.");
  });

  it("hands over a start-up URL once even when the same URL also arrives as an opening", async () => {
    const fake = signedOutCore().answer("opened_urls", [callback]).answer("complete_login", null).install();
    fake.answer("get_cloud_models", catalog(5));
    await ready(fake);
    await waitFor(() => expect(fake.callsOf("complete_login")).toHaveLength(1));
    act(() => void fake.emit("shell://open-url", [callback]));
    await act(async () => {});
    expect(fake.callsOf("complete_login")).toHaveLength(1);
    const order = fake.calls.map((c) => c.name);
    expect(order.indexOf("opened_urls")).toBeGreaterThan(
      fake.calls.findIndex((c) => c.name === "listen" && c.args.event === "shell://open-url"),
    );
  });

  it("shows a refusal and lets the same URL be handed over again", async () => {
    const dev = "corvane-dev://auth/callback?state=s&code=c&request_id=r";
    const fake = signedOutCore().answer("opened_urls", null).fail("complete_login", "Invalid authorization callback scheme").install();
    const { store } = await ready(fake);
    act(() => void fake.emit("shell://open-url", [dev]));
    await waitFor(() => expect(inlineMessage()).toBe("Invalid authorization callback scheme"));
    expect(store.refs.lastCallbackUrl).toBe("");
    act(() => void fake.emit("shell://open-url", [dev]));
    await waitFor(() => expect(fake.callsOf("complete_login")).toHaveLength(2));
    expect(fake.callsOf("complete_login").map((c) => c.args.callbackUrl)).toEqual([dev, dev]);
    fake.answer("complete_login", null).fail("get_ai_models", "Settings lock failed");
    act(() => void fake.emit("shell://open-url", [callback]));
    await waitFor(() => expect(inlineMessage()).toBe("Settings lock failed"));
    expect(store.refs.lastCallbackUrl).toBe("");
  });

  it("subscribes again when the language changes and ends the subscription at unmount", async () => {
    const fake = signedOutCore().answer("opened_urls", null).install();
    const { controller, view } = await ready(fake);
    const deepLinks = () => fake.listenersOf("shell://open-url");
    expect(deepLinks()).toHaveLength(1);
    act(() => void fake.emit("shell://open-url", [callback]));
    await act(async () => {});
    act(() => controller().settings.open());
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "fr" } });
    await waitFor(() => expect(fake.unlistened.filter((u) => u.event === "shell://open-url")).toHaveLength(1));
    await waitFor(() => expect(deepLinks()).toHaveLength(1));
    expect(fake.callsOf("opened_urls")).toHaveLength(2);
    view.unmount();
    await waitFor(() => expect(deepLinks()).toHaveLength(0));
    expect(fake.emit("shell://open-url", ["corvane://auth/callback?late"])).toBe(0);
  });
});

describe("the focus refresh", () => {
  it.each([
    ["signed in", signedIn, 1],
    ["signed out", readyModels, 0],
    ["without the cloud", { ...signedIn, cloudAvailable: false }, 0],
  ])("refreshes the catalog quietly on focus when %s", async (_, models, count) => {
    const fake = passingCore().answer("get_ai_models", models).fail("get_cloud_models", "Corvane could not load the Cloud model catalog").install();
    const { store } = await ready(fake);
    const before = fake.callsOf("get_cloud_models").length;
    act(() => void window.dispatchEvent(new FocusEvent("focus")));
    await act(async () => {});
    expect(fake.callsOf("get_cloud_models").length - before).toBe(count);
    expect(store.get().message).toBeNull();
  });
});


describe("the model picker", () => {
  const trigger = () => document.querySelector(".composer-model-trigger") as HTMLButtonElement;
  const popover = () => document.querySelector(".composer-model-popover") as HTMLElement | null;
  const options = () => [...document.querySelectorAll<HTMLButtonElement>(".composer-model-option")];
  const focused = () => (document.activeElement as HTMLElement | null)?.querySelector("strong")?.textContent;
  const withWriter = { ...signedIn, models: [...readyModels.models, writerModel] };

  async function pickerReady(cloud = catalog(5), models: typeof withWriter = withWriter) {
    const fake = passingCore().answer("get_ai_models", models).answer("get_cloud_models", cloud)
      .answer("set_selected_model", null).install();
    const mounted = await ready(fake);
    await waitFor(() => expect(options.length >= 0 && trigger()).toBeTruthy());
    await waitFor(() => expect(mounted.store.get().cloudCatalog).not.toBeNull());
    return { fake, ...mounted };
  }

  async function openByKey(key = "ArrowDown") {
    trigger().focus();
    fireEvent.keyDown(trigger(), { key });
    await waitFor(() => expect(popover()?.style.visibility).toBe(""));
    await waitFor(() => expect(document.activeElement?.classList.contains("composer-model-option")).toBe(true));
  }

  it("shows the chosen option, groups the options and moves the focus with the keys, passing over disabled ones", async () => {
    const { store } = await pickerReady();
    // The configured agent was the first usable option before the catalog came, and a catalog keeps it.
    await waitFor(() => expect(store.get().pickerKey).toBe("configured:agent:agent"));
    expect(trigger().textContent).toBe("gpt");
    expect(trigger().title).toBe("gpt · OpenAI");
    // Its name says which model it shows.
    expect(trigger().getAttribute("aria-label")).toBe("Model: gpt · OpenAI");
    expect(trigger().getAttribute("aria-haspopup")).toBe("listbox");
    expect(trigger().getAttribute("aria-expanded")).toBe("false");
    await openByKey();
    // Over the page, yet inside its main landmark.
    expect(screen.getByRole("listbox", { name: "Choose model" }).parentElement).toBe(document.querySelector("main"));
    expect(trigger().getAttribute("aria-expanded")).toBe("true");
    expect(document.querySelector(".composer-model-picker")!.getAttribute("data-open")).toBe("true");
    expect([...document.querySelectorAll(".composer-model-group-label")].map((n) => n.textContent)).toEqual([
      "Corvane Cloud", "Custom providers",
    ]);
    expect(options().map((o) => o.getAttribute("aria-selected"))).toEqual(["false", "false", "true", "false"]);
    expect(focused()).toBe("gpt");
    for (const [key, name] of [
      ["ArrowDown", "Writer"], ["ArrowDown", "Cloud One"], ["ArrowDown", "Cloud Two"], ["ArrowUp", "Cloud One"],
      ["ArrowUp", "Writer"], ["Home", "Cloud One"], ["End", "Writer"],
    ]) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(focused(), key).toBe(name);
    }
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(popover()).toBeNull();
    expect(document.activeElement).toBe(trigger());

    act(() => store.set({ cloudBalanceBlocked: true }));
    await openByKey("ArrowUp");
    expect(focused()).toBe("gpt");
    expect(options().slice(0, 2).every((o) => o.disabled)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Home" });
    expect(focused()).toBe("gpt");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    expect(focused()).toBe("gpt");
    fireEvent.click(options()[0]);
    expect(store.get().pickerKey).toBe("configured:agent:agent");
    expect(popover()).not.toBeNull();
  });

  it("chooses with Enter, stores a configured choice, and closes on Tab, an outside press and when disabled", async () => {
    const { fake, store } = await pickerReady();
    await openByKey();
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    expect(store.get().pickerKey).toBe("configured:text:writer");
    expect(popover()).toBeNull();
    expect(document.activeElement).toBe(trigger());
    await waitFor(() => expect(fake.callsOf("set_selected_model").at(-1)!.args).toEqual({ value: "configured:text:writer" }));
    expect(fake.callsOf("set_cloud_model")).toHaveLength(0);

    await openByKey();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(popover()).toBeNull();
    fireEvent.click(trigger());
    await waitFor(() => expect(popover()?.style.visibility).toBe(""));
    fireEvent.pointerDown(document.querySelector(".chat-composer textarea")!);
    expect(popover()).toBeNull();
    fireEvent.click(trigger());
    await waitFor(() => expect(popover()).not.toBeNull());
    act(() => store.set({ generating: true }));
    expect(popover()).toBeNull();
    expect(trigger().disabled).toBe(true);
  });

  it("saves a cloud choice at the service, storing none, and restores the previous choice after a refusal", async () => {
    const { fake, store } = await pickerReady();
    fake.defer("set_cloud_model");
    await openByKey();
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    fireEvent.click(options()[3]);
    await waitFor(() => expect(fake.callsOf("set_selected_model").at(-1)!.args).toEqual({ value: "configured:text:writer" }));

    fireEvent.click(trigger());
    await waitFor(() => expect(popover()?.style.visibility).toBe(""));
    fireEvent.click(options()[1]);
    expect(store.get()).toMatchObject({ pickerKey: "cloud:chat:c2", busyAction: "cloud-picker" });
    expect(trigger().disabled).toBe(true);
    expect(fake.pending("set_cloud_model").args).toEqual({ capability: "chat", modelId: "c2" });
    await act(async () => fake.pending("set_cloud_model").reject("Corvane could not save the Cloud model selection"));
    expect(store.get()).toMatchObject({ pickerKey: "configured:text:writer", busyAction: "" });
    expect(inlineMessage()).toBe("Corvane could not save the Cloud model selection");

    fireEvent.click(trigger());
    await waitFor(() => expect(popover()?.style.visibility).toBe(""));
    fireEvent.click(options()[1]);
    await act(async () => fake.pending("set_cloud_model").resolve({ chatModelId: "c2", imageModelId: "i2" }));
    expect(store.get().pickerKey).toBe("cloud:chat:c2");
    expect(store.get().cloudCatalog!.preferences).toEqual({ chatModelId: "c2", imageModelId: "i2" });
    await waitFor(() => expect(fake.callsOf("set_selected_model").at(-1)!.args).toEqual({ value: null }));
  });

  it("keeps a configured choice through a refresh and moves it to the preferred chat model once the model is removed", async () => {
    const { fake, store, controller } = await pickerReady();
    act(() => void controller().settings.choosePickerOption("configured:text:writer"));
    fake.answer("get_cloud_models", catalog(7, { preferences: { chatModelId: "c2", imageModelId: "i1" } }));
    await act(async () => controller().cloud.refreshCloudCatalog(true));
    expect(store.get().pickerKey).toBe("configured:text:writer");
    fake.answer("save_ai_models", signedIn);
    act(() => controller().settings.open());
    fireEvent.click(within(card("writer")).getByRole("button", { name: "Remove Writer" }));
    fireEvent.click(button("Save model setup"));
    await waitFor(() => expect(store.get().pickerKey).toBe("cloud:chat:c2"));
  });
});

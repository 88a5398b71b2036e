// The settings panel's and the model picker's operations on the page state: sign-in completion,
// cloud model choices, the model editor, shortcuts and storage.
import { onOpenUrl, openedUrls, unlistenWithRetry, type Unlisten } from "../core";
import { catalogueMessage, failureMessage, isPageMessage, outcomeMessage, type PageMessage } from "../errors";
import { draftsFromState, fieldInError, listingFieldInError, newDraft, withProvider } from "../models";
import type { ModelPickerOption } from "../picker";
import type { ModelSettingsState, SaveModelInput, ShortcutSettings } from "../records";
import type { CloudAndUpdates } from "../shell/cloud";
import type { ShellContext } from "../shell/context";

export type ShortcutAction = keyof ShortcutSettings;

/** The first URL of a delivery that belongs to the application's schemes. */
export function callbackUrlOf(urls: unknown): string | undefined {
  if (!Array.isArray(urls)) return undefined;
  return urls.find((url): url is string => typeof url === "string" && url.startsWith("corvane"));
}

/** The message of a failure already made one (a refused save), or of any other failure. */
function shownFailure(failure: unknown): PageMessage {
  return isPageMessage(failure) ? failure : failureMessage(failure);
}

function withoutEntry<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const { [key]: _dropped, ...rest } = map;
  return rest;
}

/** What the settings use of the other parts of the page. */
export interface SettingsDeps {
  cloud: Pick<CloudAndUpdates, "refreshCloudCatalog">;
  /** The model picker's options as the composer offers them. */
  pickerOptions: () => ModelPickerOption[];
}

export class SettingsController {
  constructor(
    private readonly context: ShellContext,
    private readonly parts: SettingsDeps,
  ) {}

  private get store() {
    return this.context.store;
  }

  // The settings panel.

  open(): void {
    this.store.set({ securityNoticeOpen: false, settingsOpen: true });
  }

  close(): void {
    this.store.set({ settingsOpen: false });
  }

  /** Reads the storage usage for one opening; the answer is dropped once the returned function ran. */
  loadStorageUsage(): () => void {
    let current = true;
    this.context.invoke("get_storage_usage").then(
      (usage) => {
        if (current) this.store.set({ storageUsage: usage });
      },
      () => {
        if (current) this.store.set({ storageUsage: null });
      },
    );
    return () => {
      current = false;
    };
  }

  async clearStorageCache(): Promise<void> {
    const { set } = this.store;
    set({ clearingCache: true, message: null });
    try {
      const usage = await this.context.invoke("clear_cache");
      set({ storageUsage: usage, undoAvailable: false, undoGroupId: null, message: catalogueMessage("message.cacheCleared") });
    } catch (error) {
      set({ message: failureMessage(error) });
    }
    set({ clearingCache: false });
  }

  async changeShortcut(action: ShortcutAction, value: string): Promise<void> {
    const { set } = this.store;
    try {
      const text = await this.context.invoke("set_shortcut", { action, value });
      set((state) => ({
        shortcutTexts: { ...state.shortcutTexts, [action]: text },
        message: catalogueMessage("message.shortcutUpdated"),
      }));
    } catch (error) {
      set({ message: failureMessage(error) });
    }
  }

  // Sign-in.

  async completeSignIn(url: string): Promise<void> {
    const { set, refs } = this.store;
    if (url === refs.lastCallbackUrl) return;
    refs.lastCallbackUrl = url;
    try {
      await this.context.invoke("complete_login", { callbackUrl: url });
      const settings = await this.context.invoke("get_ai_models");
      set({ modelSettings: settings });
      if (settings.cloudAuthenticated) await this.parts.cloud.refreshCloudCatalog(false);
      if (settings.ready) set({ modelSetupOpen: false });
      set({ message: catalogueMessage("message.cloudConnected") });
    } catch (error) {
      refs.lastCallbackUrl = "";
      set({ message: failureMessage(error) });
    }
  }

  /**
   * Hands sign-in callbacks to `completeSignIn`: later openings, then the URLs the application was
   * started with. Answers the teardown.
   */
  subscribeDeepLinks(): () => void {
    let ended = false;
    let stop: Unlisten | null = null;
    const deliver = (urls: unknown) => {
      const url = callbackUrlOf(urls);
      if (!ended && url) void this.completeSignIn(url);
    };
    onOpenUrl(deliver).then(
      async (unlisten) => {
        if (ended) {
          unlistenWithRetry(unlisten);
          return;
        }
        stop = unlisten;
        deliver((await openedUrls().catch(() => null)) ?? []);
      },
      () => {},
    );
    return () => {
      ended = true;
      if (stop) unlistenWithRetry(stop);
    };
  }

  // Cloud model choices.

  async choosePickerOption(key: string): Promise<void> {
    const { get, set } = this.store;
    const option = this.parts.pickerOptions().find((candidate) => candidate.key === key);
    if (!option || option.disabled) return;
    const previous = get().pickerKey;
    set({ pickerKey: key, message: null });
    if (option.source !== "cloud") return;
    set({ busyAction: "cloud-picker" });
    try {
      const preferences = await this.context.invoke("set_cloud_model", {
        capability: option.capability,
        modelId: option.modelId,
      });
      set((state) => (state.cloudCatalog ? { cloudCatalog: { ...state.cloudCatalog, preferences } } : {}));
    } catch (error) {
      set({ pickerKey: previous, message: failureMessage(error) });
    }
    set({ busyAction: "" });
  }

  async chooseCloudImageModel(modelId: string): Promise<void> {
    const { get, set } = this.store;
    if (get().cloudBalanceBlocked) return;
    set({ busyAction: "cloud-image", message: null });
    try {
      const preferences = await this.context.invoke("set_cloud_model", { capability: "image", modelId });
      set((state) => (state.cloudCatalog ? { cloudCatalog: { ...state.cloudCatalog, preferences } } : {}));
    } catch (error) {
      set({ message: failureMessage(error) });
    }
    set({ busyAction: "" });
  }

  // The model editor.

  editDraft(id: string, fields: Partial<SaveModelInput>): void {
    this.store.set((state) => ({
      modelDrafts: state.modelDrafts.map((draft) => (draft.id === id ? { ...draft, ...fields } : draft)),
      discoveredModels: "baseUrl" in fields ? withoutEntry(state.discoveredModels, id) : state.discoveredModels,
    }));
  }

  changeDraftProvider(id: string, kind: string): void {
    this.store.set((state) => {
      const drafts = state.modelDrafts.map((draft) => (draft.id === id ? withProvider(draft, kind) : draft));
      if (drafts.every((draft, index) => draft === state.modelDrafts[index])) return {};
      return { modelDrafts: drafts, discoveredModels: withoutEntry(state.discoveredModels, id) };
    });
  }

  addDraft(capability: "text" | "image"): void {
    const draft = newDraft(capability, this.context.t);
    this.store.set((state) => ({ modelDrafts: [...state.modelDrafts, draft] }));
  }

  removeDraft(id: string): void {
    this.store.set((state) => ({ modelDrafts: state.modelDrafts.filter((draft) => draft.id !== id) }));
  }

  /** Takes a saved setup: the state, the prompt, and fresh drafts without typed keys. */
  private adoptSaved(settings: ModelSettingsState): void {
    this.store.set({ modelSettings: settings, modelSetupOpen: !settings.ready, modelDrafts: draftsFromState(settings) });
  }

  /**
   * Sends the drafts as they stand; a refusal is shown beside the field it names, found among the
   * drafts sent and the setup saved before.
   */
  private async saveDrafts(): Promise<ModelSettingsState> {
    const { modelDrafts, modelSettings } = this.store.get();
    try {
      return await this.context.invoke("save_ai_models", { input: { models: modelDrafts } });
    } catch (error) {
      throw failureMessage(error, (text) => fieldInError(text, modelDrafts, modelSettings.models));
    }
  }

  async saveModelSetup(): Promise<void> {
    const { get, set } = this.store;
    if (get().busyAction !== "") return;
    set({ busyAction: "save", message: null });
    try {
      const settings = await this.saveDrafts();
      this.adoptSaved(settings);
      set({ message: catalogueMessage("model.saved", { count: settings.models.length }), settingsOpen: false });
    } catch (failure) {
      set({ message: shownFailure(failure) });
    }
    set({ busyAction: "" });
  }

  async saveAndTestModel(id: string): Promise<void> {
    const { get, set } = this.store;
    if (get().busyAction !== "") return;
    set({ busyAction: id, message: null });
    try {
      this.adoptSaved(await this.saveDrafts());
      set({ message: outcomeMessage(await this.context.invoke("test_ai_model", { modelId: id })) });
    } catch (failure) {
      set({ message: shownFailure(failure) });
    }
    set({ busyAction: "" });
  }

  async loadProviderModels(draft: SaveModelInput): Promise<void> {
    const { get, set } = this.store;
    if (get().busyAction !== "") return;
    set({ busyAction: `discover:${draft.id}`, message: null });
    try {
      const models = await this.context.invoke("list_ai_provider_models", {
        input: { capability: draft.capability, kind: draft.kind, baseUrl: draft.baseUrl, apiKey: draft.apiKey ?? "" },
      });
      set((state) => ({
        discoveredModels: { ...state.discoveredModels, [draft.id]: models },
        message: catalogueMessage("model.loaded", { count: models.length }),
      }));
    } catch (error) {
      set({ message: failureMessage(error, (text) => listingFieldInError(text, draft)) });
    }
    set({ busyAction: "" });
  }
}

// The cloud account as the composer needs it (balance, catalog, sign-in) and the app's version and
// updates.
import { downloadPageUrl } from "../config";
import { appVersion, hasBridge, openUrl } from "../core";
import { catalogueMessage, failureMessage, isAuthRequired, updateErrorKey } from "../errors";
import type { ShellContext } from "./context";

export const UPDATE_CHECK_DELAY_MS = 4000;

export class CloudAndUpdates {
  constructor(private readonly context: ShellContext) {}

  // The cloud account.

  markCreditsBlocked(): void {
    const { get, set, refs } = this.context.store;
    const credits = get().cloudCatalog?.credits;
    refs.blockedCredits = typeof credits === "number" ? credits : (refs.blockedCredits ?? 0);
    set({ cloudBalanceBlocked: true });
  }

  async refreshCloudCatalog(quiet = true): Promise<void> {
    const { set, refs } = this.context.store;
    try {
      const catalog = await this.context.invoke("get_cloud_models");
      if (catalog.credits <= 0) {
        refs.blockedCredits = catalog.credits;
        set({ cloudBalanceBlocked: true });
      } else if (refs.blockedCredits !== null && catalog.credits > refs.blockedCredits) {
        refs.blockedCredits = null;
        set({ cloudBalanceBlocked: false });
      }
      set({ cloudCatalog: catalog });
    } catch (error) {
      set({ cloudCatalog: null });
      if (isAuthRequired(error)) {
        refs.blockedCredits = null;
        set((state) => {
          const models = state.modelSettings.models.map((model) =>
            model.kind === "corvane-cloud" ? { ...model, ready: false } : model,
          );
          const agent = models.find((model) => model.capability === "agent");
          return {
            modelSettings: { ...state.modelSettings, models, cloudAuthenticated: false, ready: agent?.ready ?? false },
            cloudBalanceBlocked: false,
            message: catalogueMessage("message.cloudAuthorizationRequired", undefined, true),
          };
        });
      } else if (!quiet) {
        set({ message: failureMessage(error) });
      }
    }
  }

  async openCreditsPage(): Promise<void> {
    try {
      await openUrl(await this.context.invoke("get_cloud_credits_url"));
    } catch (error) {
      this.context.store.set({ message: failureMessage(error) });
    }
  }

  async beginSignIn(): Promise<void> {
    const { set } = this.context.store;
    set({ signingIn: true, announcement: catalogueMessage("settings.cloud.signInStarting") });
    try {
      const url = await this.context.invoke("begin_login");
      await openUrl(url);
      set({ modelSetupOpen: false, announcement: catalogueMessage("settings.cloud.signInOpened") });
    } catch (error) {
      set({ message: failureMessage(error) });
    }
    set({ signingIn: false });
  }

  // Version and updates.

  readVersion(): void {
    if (!hasBridge()) return;
    appVersion().then((versionText) => this.context.store.set({ versionText }), () => {});
  }

  async runUpdateCheck(manual: boolean): Promise<void> {
    const { get, set } = this.context.store;
    if (!hasBridge()) {
      if (manual) set({ updateFeedback: "settings.update.unavailable" });
      return;
    }
    if (manual) set({ updateChecking: true, updateFeedback: "" });
    try {
      const update = await this.context.invoke("check_for_update");
      // An offer found by itself leaves the focus alone; the answer to the user's check takes it,
      // and keeps it while that answer is still on offer.
      const asked = manual || (get().updateAsked && get().availableUpdate !== null);
      if (update) set({ updateError: "", updateFeedback: "", availableUpdate: update, updateAsked: asked });
      else if (manual) set({ updateFeedback: "settings.update.upToDate" });
    } catch {
      if (manual) set({ updateFeedback: "settings.update.unavailable" });
    }
    if (manual) set({ updateChecking: false });
  }

  async runUpdateInstall(): Promise<void> {
    const { get, set } = this.context.store;
    if (get().updateInstalling) return;
    set({ updateInstalling: true, updateError: "", announcement: catalogueMessage("settings.update.installing") });
    try {
      await this.context.invoke("install_update");
    } catch (error) {
      const key = updateErrorKey(error);
      set({ updateError: this.context.t(key), updateInstalling: false, announcement: catalogueMessage(key, undefined, true) });
    }
  }

  dismissUpdate(): void {
    const { get, set } = this.context.store;
    if (!get().updateInstalling) set({ availableUpdate: null });
  }

  openDownloadPage(): void {
    openUrl(downloadPageUrl).catch((error: unknown) => this.context.store.set({ message: failureMessage(error) }));
  }
}

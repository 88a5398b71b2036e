// The page's start-up: the platform and storage gates, the security notice, the core's events and
// the state loaded once the gates let the page through.
import type { CaptureOperations } from "../capture/operations";
import type { AgentEvent } from "../conversation/agent";
import type { ConversationOperations } from "../conversation/operations";
import { listen, unlistenWithRetry } from "../core";
import { failureMessage } from "../errors";
import { draftsFromState } from "../models";
import type { CaptureProgress, CaptureResult } from "../records";
import type { CloudAndUpdates } from "./cloud";
import type { ShellContext } from "./context";

/** The parts of the page that the core's events and the first load reach. */
export interface StartUpDeps {
  capture: Pick<CaptureOperations, "acceptProgress" | "adoptCapture" | "startCapture" | "startNewTask">;
  conversation: Pick<ConversationOperations, "handleAgentEvent">;
  cloud: Pick<CloudAndUpdates, "refreshCloudCatalog">;
}

export class StartUp {
  constructor(
    private readonly context: ShellContext,
    private readonly parts: StartUpDeps,
  ) {}

  // The gates.

  async checkPlatform(): Promise<void> {
    const { set } = this.context.store;
    set({ platformChecking: true, platformCheckFailed: false });
    try {
      set({ platformCompatibility: await this.context.invoke("get_platform_compatibility") });
    } catch {
      set({ platformCompatibility: null, platformCheckFailed: true });
    }
    set({ platformChecking: false });
  }

  async checkStorage(): Promise<void> {
    const { get, set } = this.context.store;
    if (get().platformCompatibility?.supported !== true) return;
    set({ storageChecking: true, storageCheckFailed: false });
    try {
      set({ storageReadiness: await this.context.invoke("get_storage_readiness") });
    } catch {
      set({ storageReadiness: null, storageCheckFailed: true });
    }
    set({ storageChecking: false });
  }

  async clearCacheAndRetry(): Promise<void> {
    const { set } = this.context.store;
    set({ storageChecking: true, storageCheckFailed: false });
    try {
      set({ storageUsage: await this.context.invoke("clear_cache") });
      set({ storageReadiness: await this.context.invoke("get_storage_readiness") });
    } catch {
      set({ storageReadiness: null, storageCheckFailed: true });
    }
    set({ storageChecking: false });
  }

  quit(): void {
    this.context.invoke("quit_app").catch((error: unknown) => this.context.store.set({ message: failureMessage(error) }));
  }

  // The security notice and the workspace access it asks for.

  async changeWorkspaceAccess(enabled: boolean): Promise<boolean> {
    const { set } = this.context.store;
    try {
      const access = await this.context.invoke("set_workspace_access", { enabled });
      set({ workspaceAccessEnabled: access.enabled, workspaceNoticeShown: access.noticeShown });
      return true;
    } catch (error) {
      set({ message: failureMessage(error) });
      return false;
    }
  }

  async answerSecurityNotice(enabled: boolean): Promise<void> {
    if (await this.changeWorkspaceAccess(enabled)) this.context.store.set({ securityNoticeOpen: false });
  }

  // Past the gates.

  /** Subscribes the core's events; answers the teardown. */
  wireEvents(): () => void {
    const { store } = this.context;
    const { capture, conversation } = this.parts;
    const wiring = { tornDown: false };
    const handlers: Array<[string, (payload: unknown) => void]> = [
      ["corvane://capture-progress", (payload) => capture.acceptProgress(payload as CaptureProgress)],
      ["corvane://capture-error", (payload) => store.set({ message: failureMessage(payload) })],
      ["corvane://captured", (payload) => capture.adoptCapture(payload as CaptureResult | null)],
      ["corvane://agent-event", (payload) => conversation.handleAgentEvent(payload as AgentEvent)],
      ["corvane://open-settings", () => store.set({ securityNoticeOpen: false, settingsOpen: true })],
      ["corvane://new-task", () => void capture.startNewTask()],
    ];
    const subscriptions = handlers.map(([event, handler]) =>
      listen(event, (payload) => {
        if (!wiring.tornDown) handler(payload);
      }),
    );
    Promise.all(subscriptions)
      .then(async () => {
        if (wiring.tornDown) return;
        const report = await this.context.invoke("get_capture_progress");
        if (wiring.tornDown) return;
        if (report) capture.acceptProgress(report);
        if (!store.refs.initDone) {
          store.refs.initDone = true;
          this.loadInitialState();
        }
      })
      .catch((error: unknown) => {
        if (!wiring.tornDown) store.set({ message: failureMessage(error) });
      });
    return () => {
      wiring.tornDown = true;
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlistenWithRetry(unlisten), () => {});
      }
    };
  }

  loadInitialState(): void {
    const { get, set } = this.context.store;
    const { invoke } = this.context;
    const { capture, cloud } = this.parts;
    invoke("get_ai_models").then(
      (settings) => {
        set({ modelSettings: settings, modelDrafts: draftsFromState(settings), modelSetupOpen: !settings.ready });
        if (settings.cloudAvailable && settings.cloudAuthenticated) void cloud.refreshCloudCatalog(true);
      },
      () => set({ modelSetupOpen: true }),
    );
    invoke("get_workspace_access").then(
      (access) =>
        set(access.noticeShown
          ? { workspaceAccessEnabled: access.enabled, workspaceNoticeShown: true }
          : { workspaceAccessEnabled: access.enabled, workspaceNoticeShown: false, securityNoticeOpen: true }),
      () => {},
    );
    invoke("get_shortcuts").then((shortcutTexts) => set({ shortcutTexts }), () => {});
    invoke("get_selected_model")
      .then(
        (value) => {
          if (typeof value === "string" && value.startsWith("configured:")) set({ pickerKey: value });
        },
        () => {},
      )
      .finally(() => set({ pickerRestored: true }));
    invoke("get_current_capture").then(
      (result) => {
        if (result) capture.adoptCapture(result);
        else if (get().captureProgress === null) void capture.startCapture();
      },
      () => {},
    );
  }
}

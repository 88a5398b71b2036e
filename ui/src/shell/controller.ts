// The page shell's operations. Each reads the state as it is when it runs (the store is
// synchronous), so event handlers and the key listener never act on a stale copy.
import { appVersion, hasBridge, invoke, listen, openUrl, type Unlisten } from "../core";
import { downloadPageUrl } from "../config";
import { ErrorMessageMapper, updateErrorMessage } from "../errors";
import type { Translate } from "../i18n";
import { draftsFromState } from "../models";
import type {
  AgentEvent,
  CaptureProgress,
  CaptureResult,
  DesktopUpdate,
  ModelSettingsState,
  PlatformCompatibility,
  ShortcutSettings,
  StorageReadiness,
  StorageUsage,
  WorkspaceAccessState,
} from "../records";
import type { ShellStore } from "./state";

const finalPhases = new Set(["completed", "cancelled", "failed"]);

export function isActivePhase(report: CaptureProgress): boolean {
  return !finalPhases.has(report.phase);
}

/** Whether a report is newer than the last accepted one, by capture id and then sequence. */
export function isNewerProgress(last: CaptureProgress | null, next: CaptureProgress): boolean {
  if (!last) return true;
  if (Number(last.captureId) === Number(next.captureId)) return Number(next.sequence) > Number(last.sequence);
  return Number(next.captureId) > Number(last.captureId);
}

export const UPDATE_CHECK_DELAY_MS = 4000;

export class ShellController {
  constructor(
    readonly store: ShellStore,
    private readonly translate: () => Translate,
  ) {}

  get t(): Translate {
    return this.translate();
  }

  mapError(error: unknown): string {
    return ErrorMessageMapper(error, this.translate());
  }

  // Start-up gates.

  async checkPlatform(): Promise<void> {
    const { set } = this.store;
    set({ platformChecking: true, platformCheckFailed: false });
    try {
      set({ platformCompatibility: await invoke<PlatformCompatibility>("get_platform_compatibility") });
    } catch {
      set({ platformCompatibility: null, platformCheckFailed: true });
    }
    set({ platformChecking: false });
  }

  async checkStorage(): Promise<void> {
    const { get, set } = this.store;
    if (get().platformCompatibility?.supported !== true) return;
    set({ storageChecking: true, storageCheckFailed: false });
    try {
      set({ storageReadiness: await invoke<StorageReadiness>("get_storage_readiness") });
    } catch {
      set({ storageReadiness: null, storageCheckFailed: true });
    }
    set({ storageChecking: false });
  }

  async clearCacheAndRetry(): Promise<void> {
    const { set } = this.store;
    set({ storageChecking: true, storageCheckFailed: false });
    try {
      set({ storageUsage: await invoke<StorageUsage>("clear_cache") });
      set({ storageReadiness: await invoke<StorageReadiness>("get_storage_readiness") });
    } catch {
      set({ storageReadiness: null, storageCheckFailed: true });
    }
    set({ storageChecking: false });
  }

  quit(): void {
    invoke("quit_app").catch((error: unknown) => this.store.set({ message: this.mapError(error) }));
  }

  // Events.

  /** Subscribes the core's events; answers the teardown. */
  wireEvents(): () => void {
    const wiring = { tornDown: false };
    const handlers: Array<[string, (payload: unknown) => void]> = [
      ["corvane://capture-progress", (payload) => this.acceptProgress(payload as CaptureProgress)],
      ["corvane://capture-error", (payload) => this.store.set({ message: this.mapError(payload) })],
      ["corvane://captured", (payload) => this.adoptCapture(payload as CaptureResult | null)],
      ["corvane://agent-event", (payload) => this.handleAgentEvent(payload as AgentEvent)],
      ["corvane://open-settings", () => this.store.set({ securityNoticeOpen: false, settingsOpen: true })],
      ["corvane://new-task", () => void this.startNewTask()],
    ];
    const subscriptions = handlers.map(([event, handler]) =>
      listen(event, (payload) => {
        if (!wiring.tornDown) handler(payload);
      }),
    );
    Promise.all(subscriptions)
      .then(async () => {
        if (wiring.tornDown) return;
        const report = await invoke<CaptureProgress | null>("get_capture_progress");
        if (wiring.tornDown) return;
        if (report) this.acceptProgress(report);
        if (!this.store.refs.initDone) {
          this.store.refs.initDone = true;
          this.loadInitialState();
        }
      })
      .catch((error: unknown) => {
        if (!wiring.tornDown) this.store.set({ message: this.mapError(error) });
      });
    return () => {
      wiring.tornDown = true;
      for (const subscription of subscriptions) {
        subscription.then((unlisten) => unlistenWithRetry(unlisten), () => {});
      }
    };
  }

  loadInitialState(): void {
    const { get, set } = this.store;
    invoke<ModelSettingsState>("get_ai_models").then(
      (settings) => {
        set({ modelSettings: settings, modelDrafts: draftsFromState(settings), modelSetupOpen: !settings.ready });
        if (settings.cloudAvailable && settings.cloudAuthenticated) void this.refreshCloudCatalog(true);
      },
      () => set({ modelSetupOpen: true }),
    );
    invoke<WorkspaceAccessState>("get_workspace_access").then(
      (access) =>
        set(access.noticeShown
          ? { workspaceAccessEnabled: access.enabled, workspaceNoticeShown: true }
          : { workspaceAccessEnabled: access.enabled, workspaceNoticeShown: false, securityNoticeOpen: true }),
      () => {},
    );
    invoke<ShortcutSettings>("get_shortcuts").then((shortcutTexts) => set({ shortcutTexts }), () => {});
    invoke<string | null>("get_selected_model")
      .then(
        (value) => {
          if (typeof value === "string" && value.startsWith("configured:")) set({ pickerKey: value });
        },
        () => {},
      )
      .finally(() => set({ pickerRestored: true }));
    invoke<CaptureResult | null>("get_current_capture").then(
      (capture) => {
        if (capture) this.adoptCapture(capture);
        else if (get().captureProgress === null) void this.startCapture();
      },
      () => {},
    );
  }

  // Capture and task: what the shell needs of them until their views arrive.

  acceptProgress(report: CaptureProgress): void {
    const { get, set, refs } = this.store;
    const last = get().captureProgress;
    if (!isNewerProgress(last, report)) return;
    const newCapture = !last || Number(last.captureId) !== Number(report.captureId);
    const active = isActivePhase(report);
    set({ captureProgress: report, captureActive: active });
    if (newCapture) set({ captureCancelling: false, message: "", detailsOpen: false });
    if (active) return;
    set({ captureCancelling: false });
    if (report.phase === "failed") set({ message: this.mapError(report.error ?? "Capture failed") });
    else if (report.phase === "cancelled") set({ message: this.t("capture.cancelled") });
    else if (report.phase === "completed" && Number(report.captureId) > refs.lastCaptureId) {
      invoke<CaptureResult | null>("get_current_capture").then(
        (capture) => {
          if (capture && Number(capture.captureId) === Number(report.captureId)) this.adoptCapture(capture);
        },
        () => {},
      );
    }
  }

  adoptCapture(capture: CaptureResult | null, force = false): void {
    const { set, refs } = this.store;
    const id = capture?.captureId;
    if (!force && id !== undefined && id !== null && Number(id) <= refs.lastCaptureId) return;
    if (id !== undefined && id !== null) refs.lastCaptureId = Number(id);
    refs.taskEpoch += 1;
    refs.stickToBottom = true;
    refs.runId = "";
    refs.lastSequence = 0;
    refs.currentTurnId = "";
    refs.preparePromise = null;
    refs.prepareError = null;
    refs.stopRequested = false;
    set({
      capture,
      detailsOpen: false,
      undoAvailable: false,
      undoGroupId: null,
      agentSessionReady: false,
      generating: false,
      stopping: false,
      pendingReviews: [],
      selectedPaths: [],
      turns: [],
      collapsedResults: [],
      status: "Captured",
    });
  }

  async startCapture(): Promise<boolean> {
    const { get, set, refs } = this.store;
    if (get().captureActive || refs.operationLock) return false;
    set({ captureActive: true, detailsOpen: false, settingsOpen: false, securityNoticeOpen: false, message: "" });
    try {
      await invoke("capture_clipboard");
      const report = await invoke<CaptureProgress | null>("get_capture_progress");
      if (report) this.acceptProgress(report);
      return true;
    } catch (error) {
      set({ message: this.mapError(error) });
      const report = await invoke<CaptureProgress | null>("get_capture_progress").catch(() => null);
      if (report && isActivePhase(report)) this.acceptProgress(report);
      else set({ captureActive: false });
      return false;
    }
  }

  async startNewTask(): Promise<boolean> {
    const { get, set, refs } = this.store;
    const state = get();
    if (state.generating || state.captureActive || refs.operationLock) return false;
    set({ captureActive: true, detailsOpen: false, settingsOpen: false, securityNoticeOpen: false, message: "" });
    try {
      this.adoptCapture(await invoke<CaptureResult | null>("reset_task"), true);
      return true;
    } catch (error) {
      set({ message: this.mapError(error) });
      return false;
    } finally {
      set({ captureActive: false });
    }
  }

  /** Agent events are followed by the conversation; until then the shell takes no action on them. */
  handleAgentEvent(_event: AgentEvent): void {}

  /** Loading the cloud catalog belongs to the settings panel; until then nothing is loaded. */
  async refreshCloudCatalog(_quiet: boolean): Promise<void> {}

  // Sign-in and the security notice.

  async beginSignIn(): Promise<void> {
    const { set } = this.store;
    set({ signingIn: true });
    try {
      const url = await invoke<string>("begin_login");
      await openUrl(url);
      set({ modelSetupOpen: false });
    } catch (error) {
      set({ message: this.mapError(error) });
    }
    set({ signingIn: false });
  }

  async changeWorkspaceAccess(enabled: boolean): Promise<boolean> {
    const { set } = this.store;
    try {
      const access = await invoke<WorkspaceAccessState>("set_workspace_access", { enabled });
      set({ workspaceAccessEnabled: access.enabled, workspaceNoticeShown: access.noticeShown });
      return true;
    } catch (error) {
      set({ message: this.mapError(error) });
      return false;
    }
  }

  async answerSecurityNotice(enabled: boolean): Promise<void> {
    if (await this.changeWorkspaceAccess(enabled)) this.store.set({ securityNoticeOpen: false });
  }

  // Version and updates.

  readVersion(): void {
    if (!hasBridge()) return;
    appVersion().then((versionText) => this.store.set({ versionText }), () => {});
  }

  async runUpdateCheck(manual: boolean): Promise<void> {
    const { set } = this.store;
    if (!hasBridge()) {
      if (manual) set({ updateFeedback: "settings.update.unavailable" });
      return;
    }
    if (manual) set({ updateChecking: true, updateFeedback: "" });
    try {
      const update = await invoke<DesktopUpdate | null>("check_for_update");
      if (update) set({ updateError: "", updateFeedback: "", availableUpdate: update });
      else if (manual) set({ updateFeedback: "settings.update.upToDate" });
    } catch {
      if (manual) set({ updateFeedback: "settings.update.unavailable" });
    }
    if (manual) set({ updateChecking: false });
  }

  async runUpdateInstall(): Promise<void> {
    const { set } = this.store;
    set({ updateInstalling: true, updateError: "" });
    try {
      await invoke("install_update");
    } catch (error) {
      set({ updateError: updateErrorMessage(error, this.translate()), updateInstalling: false });
    }
  }

  dismissUpdate(): void {
    if (!this.store.get().updateInstalling) this.store.set({ availableUpdate: null });
  }

  openDownloadPage(): void {
    openUrl(downloadPageUrl).catch((error: unknown) => this.store.set({ message: this.mapError(error) }));
  }

  // Keyboard.

  onKeyDown = (event: KeyboardEvent): void => {
    const { get, set } = this.store;
    if (event.ctrlKey && !event.altKey && !event.metaKey && event.key === ",") {
      event.preventDefault();
      set({ securityNoticeOpen: false, settingsOpen: true });
      return;
    }
    if (event.key !== "Escape") return;
    const state = get();
    if (state.availableUpdate && !state.updateInstalling) set({ availableUpdate: null });
    else if (state.settingsOpen) set({ settingsOpen: false });
  };
}

/** Ends a subscription on a 0 ms timer, trying again 16 ms after a failure, three attempts at most. */
export function unlistenWithRetry(unlisten: Unlisten, attempt = 1): void {
  setTimeout(
    () => {
      unlisten().catch(() => {
        if (attempt < 3) unlistenWithRetry(unlisten, attempt + 1);
      });
    },
    attempt === 1 ? 0 : 16,
  );
}

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { PROGRESS_POLL_MS } from "../capture/capture";
import { CaptureDialog, TaskHeader } from "../capture/views";
import { Composer } from "../conversation/Composer";
import { ConversationView } from "../conversation/views";
import { hasBridge } from "../core";
import { formatBytes } from "../format";
import { useI18n, useTrayLabels } from "../i18n";
import { SettingsPanel } from "../settings/SettingsPanel";
import { useSettingsWiring } from "../settings/wiring";
import { UPDATE_CHECK_DELAY_MS } from "./cloud";
import { ShellController } from "./controller";
import { messageHost, modalViews, windowLayout } from "./derived";
import { ShellStore } from "./state";
import { MessageLine, ModelSetupPrompt, SecurityNotice, StartupGate, UpdateDialog, UpdateNotice } from "./views";

export interface AppShellProps {
  /** Lets tests reach the state and operations; the page itself passes nothing. */
  store?: ShellStore;
  onController?: (controller: ShellController) => void;
}

/** The root view: holds the whole page state and what belongs to no single view. */
export function AppShell({ store: givenStore, onController }: AppShellProps = {}) {
  const { t, locale } = useI18n();
  const translate = useRef(t);
  translate.current = t;
  const language = useRef(locale);
  language.current = locale;
  const [store] = useState(() => givenStore ?? new ShellStore());
  const [controller] = useState(() => new ShellController(store, () => translate.current, () => language.current));
  const state = useSyncExternalStore(store.subscribe, store.get);
  useTrayLabels(t);
  useSettingsWiring(controller, t, state.settingsOpen);

  const announce = useRef(onController);
  useEffect(() => {
    announce.current?.(controller);
    void controller.startUp.checkPlatform();
    controller.cloud.readVersion();
    window.addEventListener("keydown", controller.onKeyDown);
    return () => {
      window.removeEventListener("keydown", controller.onKeyDown);
      controller.previews.clearPreviews();
      controller.conversation.deltas.reset();
    };
  }, [controller]);

  useEffect(() => {
    const { refs } = store;
    if (!hasBridge() || refs.updateScheduled) return;
    refs.updateScheduled = true;
    let fired = false;
    const timer = setTimeout(() => {
      fired = true;
      void controller.cloud.runUpdateCheck(false);
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      if (fired) return;
      clearTimeout(timer);
      refs.updateScheduled = false;
    };
  }, [store, controller]);

  const supported = state.platformCompatibility?.supported === true;
  useEffect(() => {
    if (supported) void controller.startUp.checkStorage();
  }, [supported, controller]);

  const { platformCompatibility, storageReadiness } = state;
  useEffect(() => {
    if (platformCompatibility?.supported !== true || storageReadiness?.sufficient !== true) return;
    return controller.startUp.wireEvents();
  }, [platformCompatibility, storageReadiness, controller]);

  // While a capture or a reset runs, its progress is also polled.
  const { captureActive } = state;
  useEffect(() => {
    if (!captureActive) return;
    const timer = setInterval(() => controller.capture.pollProgress(), PROGRESS_POLL_MS);
    return () => clearInterval(timer);
  }, [captureActive, controller]);

  const { cloudCatalog, modelSettings, cloudBalanceBlocked, pickerKey, pickerRestored } = state;
  const options = useMemo(
    () => controller.conversation.pickerOptions(),
    // The options follow the catalog, the saved models, the balance and the language.
    [controller, cloudCatalog, modelSettings, cloudBalanceBlocked, locale],
  );
  // Also when the stored choice arrives after the options: a choice no longer offered is replaced.
  useEffect(() => controller.conversation.keepPickerChoice(), [controller, options, cloudCatalog, pickerKey]);
  useEffect(() => controller.conversation.storePickerChoice(), [controller, pickerKey, pickerRestored]);

  const views = modalViews(state);
  // The inline message shows where the user looks: in the modal view above the page, else the dock;
  // the announcements are said there too, since what lies behind a modal view is not heard.
  const host = messageHost(views);
  const messageIn = (view: typeof host) => (host === view ? state.message : null);
  const live = (view: typeof host) => ({ message: messageIn(view), announcement: host === view ? state.announcement : null });
  return (
    <main className="shell" data-window-layout={windowLayout(state)} data-version={state.versionText}>
      <h1 className="visually-hidden">Corvane</h1>
      {views.gate && <StartupGate gate={views.gate} state={state} controller={controller} t={t} {...live("gate")} />}
      {views.modelSetup && <ModelSetupPrompt state={state} controller={controller} t={t} {...live("modelSetup")} />}
      {views.securityNotice && <SecurityNotice controller={controller} t={t} {...live("securityNotice")} />}
      {views.settings && <SettingsPanel state={state} controller={controller} t={t} {...live("settings")} />}
      {views.update && <UpdateDialog state={state} controller={controller} t={t} {...live("update")} />}
      <CaptureDialog
        progress={state.captureActive ? state.captureProgress : null}
        cancelling={state.captureCancelling}
        onCancel={() => void controller.capture.cancelRunningCapture()}
        formatBytes={formatBytes}
        t={t}
      />
      <TaskHeader state={state} controller={controller} t={t} />
      <ConversationView state={state} controller={controller} t={t} />
      <footer className="chat-dock">
        {views.updateNotice && <UpdateNotice state={state} controller={controller} t={t} />}
        <MessageLine {...live("dock")} t={t} />
        <Composer state={state} controller={controller} t={t} />
      </footer>
    </main>
  );
}

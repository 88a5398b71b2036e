import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { hasBridge } from "../core";
import { useI18n, useTrayLabels } from "../i18n";
import { ShellController, UPDATE_CHECK_DELAY_MS } from "./controller";
import { modalViews, windowLayout } from "./derived";
import { ShellStore } from "./state";
import { InlineMessage, ModelSetupPrompt, SecurityNotice, StartupGate, UpdateDialog } from "./views";

export interface AppShellProps {
  /** Lets tests reach the state and operations; the page itself passes nothing. */
  store?: ShellStore;
  onController?: (controller: ShellController) => void;
}

/** The root view: holds the whole page state and what belongs to no single view. */
export function AppShell({ store: givenStore, onController }: AppShellProps = {}) {
  const { t } = useI18n();
  const translate = useRef(t);
  translate.current = t;
  const [store] = useState(() => givenStore ?? new ShellStore());
  const [controller] = useState(() => new ShellController(store, () => translate.current));
  const state = useSyncExternalStore(store.subscribe, store.get);
  useTrayLabels(t);

  const announce = useRef(onController);
  useEffect(() => {
    announce.current?.(controller);
    void controller.checkPlatform();
    controller.readVersion();
    window.addEventListener("keydown", controller.onKeyDown);
    return () => window.removeEventListener("keydown", controller.onKeyDown);
  }, [controller]);

  useEffect(() => {
    const { refs } = store;
    if (!hasBridge() || refs.updateScheduled) return;
    refs.updateScheduled = true;
    let fired = false;
    const timer = setTimeout(() => {
      fired = true;
      void controller.runUpdateCheck(false);
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      if (fired) return;
      clearTimeout(timer);
      refs.updateScheduled = false;
    };
  }, [store, controller]);

  const supported = state.platformCompatibility?.supported === true;
  useEffect(() => {
    if (supported) void controller.checkStorage();
  }, [supported, controller]);

  const { platformCompatibility, storageReadiness } = state;
  useEffect(() => {
    if (platformCompatibility?.supported !== true || storageReadiness?.sufficient !== true) return;
    return controller.wireEvents();
  }, [platformCompatibility, storageReadiness, controller]);

  const views = modalViews(state);
  return (
    <main className="shell" data-window-layout={windowLayout(state)} data-version={state.versionText}>
      {views.gate && <StartupGate gate={views.gate} state={state} controller={controller} t={t} />}
      {views.modelSetup && <ModelSetupPrompt state={state} controller={controller} t={t} />}
      {views.securityNotice && <SecurityNotice controller={controller} t={t} />}
      {views.update && <UpdateDialog state={state} controller={controller} t={t} />}
      <footer className="chat-dock">
        <InlineMessage message={state.message} />
      </footer>
    </main>
  );
}

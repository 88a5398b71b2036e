import { useEffect } from "react";
import type { Translate } from "../i18n";
import type { ShellController } from "../shell/controller";

/**
 * What the settings need of the window: the sign-in deep links (subscribed again when the language
 * changes), the quiet catalog refresh on focus, and the storage usage at every opening of the panel.
 */
export function useSettingsWiring(controller: ShellController, t: Translate, settingsOpen: boolean): void {
  const { settings, store } = controller;
  useEffect(() => settings.subscribeDeepLinks(), [settings, t]);

  useEffect(() => {
    const onFocus = () => {
      const { cloudAvailable, cloudAuthenticated } = store.get().modelSettings;
      if (cloudAvailable && cloudAuthenticated) void controller.cloud.refreshCloudCatalog(true);
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [controller, store]);

  useEffect(() => {
    if (settingsOpen) return settings.loadStorageUsage();
  }, [settings, settingsOpen]);
}

// The language's calls to the core: the stored preference and the tray menu's labels.
import { invoke } from "../core";
import type { TrayLabels } from "../records";

export function loadLanguagePreference(): Promise<string | null> {
  return invoke("get_language_preference");
}

export function storeLanguagePreference(value: string): Promise<null> {
  return invoke("set_language_preference", { value });
}

export function sendTrayLabels(labels: TrayLabels): Promise<null> {
  return invoke("set_tray_labels", { labels });
}

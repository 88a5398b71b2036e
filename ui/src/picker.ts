// The composer's model choices: which options exist, which one is kept, and what is stored.
import type { CloudModelCatalog, CloudModelPreferences, CloudModelSummary, ModelSettingsState } from "./records";

export interface ModelPickerOption {
  key: string;
  modelId: string;
  name: string;
  provider: string;
  capability: "chat";
  source: "cloud" | "configured";
  disabled: boolean;
}

const zhCatalogProviders = new Set([
  "01.ai", "alibaba", "alibaba cloud", "baichuan", "baidu", "bytedance", "deepseek", "huawei", "minimax",
  "moonshot ai", "stepfun", "tencent", "zhipu ai",
]);
const zhCatalogIdPrefixes = [
  "abab-", "baichuan-", "deepseek-", "doubao-", "ernie-", "glm-", "hunyuan-", "kimi-", "longcat-", "minimax-", "qwen",
  "step-", "yi-",
];

export function isZhCatalogModel(model: CloudModelSummary): boolean {
  const id = String(model.id ?? "").trim().toLowerCase();
  return (
    zhCatalogProviders.has(String(model.provider ?? "").trim().toLowerCase()) ||
    zhCatalogIdPrefixes.some((prefix) => id.startsWith(prefix))
  );
}

export function filterCloudModelsForLocale(models: CloudModelSummary[], locale: string): CloudModelSummary[] {
  const language = locale.trim().toLowerCase().split(/[-_]/)[0];
  return language === "zh" ? models.filter(isZhCatalogModel) : models;
}

export function pickerOptions(
  catalog: CloudModelCatalog | null,
  settings: ModelSettingsState,
  cloudBalanceBlocked: boolean,
  locale: string,
): ModelPickerOption[] {
  const options: ModelPickerOption[] = [];
  for (const model of filterCloudModelsForLocale(catalog?.models ?? [], locale)) {
    if (model.capability !== "chat") continue;
    options.push({
      key: `cloud:${model.capability}:${model.id}`,
      modelId: model.id,
      name: model.name,
      provider: model.provider,
      capability: "chat",
      source: "cloud",
      disabled: cloudBalanceBlocked,
    });
  }
  for (const model of settings.models) {
    if (model.kind === "corvane-cloud" || model.capability === "image" || !model.ready) continue;
    const agent = model.capability === "agent";
    options.push({
      key: `configured:${model.capability}:${model.id}`,
      modelId: model.id,
      name: agent ? model.model || model.providerLabel : model.name,
      provider: model.providerLabel,
      capability: "chat",
      source: "configured",
      disabled: false,
    });
  }
  return options;
}

/**
 * The key the picker keeps: the current one while usable and the service's chat preference has not
 * moved, else the preferred cloud option, else the first usable one. Also answers the preferences to
 * remember for the next comparison.
 */
export function keptPickerKey(
  options: ModelPickerOption[],
  pickerKey: string,
  preferences: CloudModelPreferences | null,
  previous: CloudModelPreferences | null,
): string {
  const current = options.find((option) => option.key === pickerKey);
  const preferenceChanged =
    current?.source === "cloud" && previous != null && preferences != null && previous.chatModelId !== preferences.chatModelId;
  if (current && !current.disabled && !preferenceChanged) return pickerKey;
  const preferred = preferences?.chatModelId ? options.find((o) => o.key === `cloud:chat:${preferences.chatModelId}`) : undefined;
  if (preferred && !preferred.disabled) return preferred.key;
  return options.find((option) => !option.disabled)?.key ?? "";
}

/** What `set_selected_model` stores for a choice: configured choices only; a cloud choice removes it. */
export function storedPickerValue(pickerKey: string): string | null {
  return pickerKey.startsWith("configured:") ? pickerKey : null;
}

/** The catalog's models the language in effect shows. */
export function visibleCloudModels(catalog: CloudModelCatalog | null, locale: string): CloudModelSummary[] {
  return filterCloudModelsForLocale(catalog?.models ?? [], locale);
}

/** The visible cloud image models, for the settings' image choice. */
export function cloudImageOptions(catalog: CloudModelCatalog | null, locale: string): CloudModelSummary[] {
  return visibleCloudModels(catalog, locale).filter((model) => model.capability === "image");
}

import type { MessageKey, Translate } from "./i18n";
import type { ModelSettingsState, ModelState, SaveModelInput } from "./records";

export const agentModelName = "Agent model";
export const agentModelDescription = "Plans the task, uses tools, and decides when a specialist model helps.";

/** What the page holds before the core's first answer. */
export const defaultModelSettings: ModelSettingsState = {
  models: [
    {
      id: "agent",
      name: agentModelName,
      description: agentModelDescription,
      capability: "agent",
      kind: "corvane-cloud",
      providerLabel: "Corvane Cloud",
      baseUrl: "",
      model: "",
      hasApiKey: false,
      ready: false,
    },
  ],
  cloudAvailable: true,
  cloudAuthenticated: false,
  ready: false,
};

/** The settings panel's editable copy of a model setup; keys are never part of it. */
export function draftsFromState(state: ModelSettingsState): SaveModelInput[] {
  return state.models.map((model) => {
    const agent = model.capability === "agent";
    return {
      id: model.id,
      name: agent ? agentModelName : model.name,
      description: agent ? agentModelDescription : model.description,
      capability: model.capability,
      kind: model.kind,
      baseUrl: model.baseUrl,
      model: model.model,
      apiKey: "",
    };
  });
}

/** One provider kind the editor offers. */
export interface ProviderEntry {
  kind: string;
  /** The fixed label; the custom endpoint's is translated instead. */
  label: string;
  defaultBaseUrl: string;
  /** A message key, or a fixed placeholder text; empty for none. */
  placeholder: MessageKey | string;
}

/** The provider kinds in the order the editor lists them; the base URLs are the core's defaults. */
export const providerCatalogue: readonly ProviderEntry[] = [
  { kind: "corvane-cloud", label: "Corvane Cloud", defaultBaseUrl: "", placeholder: "" },
  { kind: "openai", label: "OpenAI", defaultBaseUrl: "https://api.openai.com/v1", placeholder: "model.placeholder.openai" },
  { kind: "anthropic", label: "Anthropic", defaultBaseUrl: "https://api.anthropic.com/v1", placeholder: "model.placeholder.anthropic" },
  {
    kind: "gemini",
    label: "Google Gemini",
    defaultBaseUrl: "https://generativelanguage.googleapis.com/v1beta",
    placeholder: "model.placeholder.gemini",
  },
  { kind: "deepseek", label: "DeepSeek", defaultBaseUrl: "https://api.deepseek.com/v1", placeholder: "deepseek-chat" },
  { kind: "openrouter", label: "OpenRouter", defaultBaseUrl: "https://openrouter.ai/api/v1", placeholder: "model.placeholder.openrouter" },
  { kind: "groq", label: "Groq", defaultBaseUrl: "https://api.groq.com/openai/v1", placeholder: "model.placeholder.groq" },
  { kind: "mistral", label: "Mistral", defaultBaseUrl: "https://api.mistral.ai/v1", placeholder: "model.placeholder.mistral" },
  { kind: "custom-openai", label: "Custom OpenAI-compatible", defaultBaseUrl: "", placeholder: "model.placeholder.custom" },
];

/** The example shown in an empty base URL field. */
export const baseUrlExample = "https://api.example.com/v1";

export function providerEntry(kind: string): ProviderEntry | undefined {
  return providerCatalogue.find((entry) => entry.kind === kind);
}

function isMessageKey(text: string): text is MessageKey {
  return text.startsWith("model.");
}

export function providerOptionLabel(kind: string, t: Translate): string {
  if (kind === "custom-openai") return t("model.customOpenAI");
  return providerEntry(kind)?.label ?? kind;
}

export function modelIdPlaceholder(kind: string, t: Translate): string {
  const placeholder = providerEntry(kind)?.placeholder ?? "";
  return isMessageKey(placeholder) ? t(placeholder) : placeholder;
}

/** The kinds a draft may choose, in catalogue order. */
export function providerChoices(capability: string, cloudAvailable: boolean): string[] {
  if (capability === "image") return ["openrouter", "custom-openai"];
  return providerCatalogue
    .map((entry) => entry.kind)
    .filter((kind) => kind !== "corvane-cloud" || (capability === "agent" && cloudAvailable));
}

/** A draft moved to another provider: a new kind brings its default base URL and no model; the key is always cleared. */
export function withProvider(draft: SaveModelInput, kind: string): SaveModelInput {
  const entry = providerEntry(kind);
  if (!entry) return draft;
  if (kind === draft.kind) return { ...draft, apiKey: "" };
  return { ...draft, kind, baseUrl: entry.defaultBaseUrl, model: "", apiKey: "" };
}

/** A new text or image model; its name and description are taken in the language in effect. */
export function newDraft(capability: "text" | "image", t: Translate, uuid: string = crypto.randomUUID()): SaveModelInput {
  const image = capability === "image";
  const kind = image ? "openrouter" : "openai";
  return {
    id: `model-${uuid.slice(0, 8)}`,
    name: t(image ? "model.imageName" : "model.textName"),
    description: t(image ? "model.imageDescription" : "model.textDescription"),
    capability,
    kind,
    baseUrl: providerEntry(kind)!.defaultBaseUrl,
    model: "",
    apiKey: "",
  };
}

/** Whether the key field tells that the core already holds a key for this draft as it stands. */
export function keyIsStored(draft: SaveModelInput, saved: ModelState | undefined): boolean {
  if (!saved || saved.kind !== draft.kind || !saved.hasApiKey) return false;
  const trimmed = draft.baseUrl.trim();
  const typed = trimmed.endsWith("/") ? trimmed.slice(0, -1) : trimmed;
  return saved.baseUrl === typed;
}

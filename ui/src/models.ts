import type { MessageKey, Translate } from "./i18n";
import { keyMissingLead, modelRefusals } from "./coreTexts";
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

/** A field of the model editor: one draft's name, usage notes, base URL, model id or key. */
export type DraftField = "name" | "description" | "baseUrl" | "model" | "apiKey";

export interface FieldRef {
  id: string;
  field: DraftField;
}

const codePoints = (text: string) => [...text].length;
const baseUrlRefusals: string[] = [modelRefusals.insecureUrl, modelRefusals.urlCredentials, modelRefusals.invalidUrl];

/** The model's name in a refusal for its missing key, or null for another text. */
export function keyMissingFor(text: string): string | null {
  return text.startsWith(keyMissingLead) && text.length > keyMissingLead.length && !/[\n\r\u2028\u2029]/.test(text)
    ? text.slice(keyMissingLead.length)
    : null;
}

/**
 * The field a refusal of the core names, for the drafts it refused. The core checks the drafts in
 * order and answers the first refusal, so the draft at fault is the first whose field breaks the
 * rule that sentence states; a base URL the core accepted before is never the one at fault. Null
 * when the sentence names no field the editor shows, or no draft fits it.
 */
export function fieldInError(text: string, drafts: SaveModelInput[], saved: ModelState[]): FieldRef | null {
  const direct = drafts.filter((draft) => draft.kind !== "corvane-cloud");
  const first = (field: DraftField, candidates: SaveModelInput[], breaks: (draft: SaveModelInput) => boolean) => {
    const draft = candidates.find(breaks);
    return draft ? { id: draft.id, field } : null;
  };
  if (text === modelRefusals.name) {
    const name = (draft: SaveModelInput) => draft.name.trim();
    const found = first("name", drafts, (draft) => name(draft) === "" || codePoints(name(draft)) > 80);
    // Only a text model's name is the user's to edit.
    return found && drafts.find((draft) => draft.id === found.id)?.capability === "text" ? found : null;
  }
  if (text === modelRefusals.usage) {
    return first("description", drafts, (draft) => codePoints(draft.description.trim()) > 500);
  }
  if (text === modelRefusals.baseUrlMissing) {
    return first("baseUrl", direct, (draft) => draft.baseUrl.trim() === "" && !providerEntry(draft.kind)?.defaultBaseUrl);
  }
  if (baseUrlRefusals.includes(text)) {
    const accepted = new Set(saved.map((model) => model.baseUrl));
    return first("baseUrl", direct, (draft) => draft.baseUrl.trim() !== "" && !accepted.has(draft.baseUrl.trim()));
  }
  if (text === modelRefusals.modelId) {
    const model = (draft: SaveModelInput) => draft.model.trim();
    return first("model", direct, (draft) => model(draft) === "" || codePoints(model(draft)) > 200);
  }
  if (text === modelRefusals.keyTooLong) {
    return first("apiKey", direct, (draft) => codePoints((draft.apiKey ?? "").trim()) > 2000);
  }
  const key = keyMissingFor(text);
  if (key !== null) return first("apiKey", direct, (draft) => draft.name.trim() === key);
  return null;
}

/** A refusal of listing one draft's provider models that names its base URL. */
export function listingFieldInError(text: string, draft: SaveModelInput): FieldRef | null {
  return text === modelRefusals.baseUrlMissing || baseUrlRefusals.includes(text) ? { id: draft.id, field: "baseUrl" } : null;
}

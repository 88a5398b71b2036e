import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { translatorFor, languageEntry } from "../../src/i18n";
import {
  draftsFromState,
  fieldInError,
  keyIsStored,
  listingFieldInError,
  modelIdPlaceholder,
  newDraft,
  providerCatalogue,
  providerChoices,
  providerOptionLabel,
  withProvider,
} from "../../src/models";
import type { ModelState, SaveModelInput } from "../../src/records";

const en = translatorFor(languageEntry("en"));
const de = translatorFor(languageEntry("de"));

const openaiDraft: SaveModelInput = {
  id: "writer", name: "Writer", description: "Notes", capability: "text", kind: "openai",
  baseUrl: "https://api.openai.com/v1", model: "gpt-text", apiKey: "typed",
};

describe("the provider catalogue", () => {
  it("has the core's default base URL for every kind the core knows", () => {
    // The core's registry is the source of the defaults; the page's copy must not drift from it.
    const source = readFileSync(resolve(__dirname, "../../../src/ai/model_config.cpp"), "utf8");
    const core = new Map(
      [...source.matchAll(/\{"([a-z-]+)", "[^"]*", "[^"]*", "([^"]*)", (?:true|false)/g)].map((m) => [m[1], m[2]]),
    );
    expect(core.size).toBe(9);
    expect(providerCatalogue.map((entry) => entry.kind).sort()).toEqual([...core.keys()].sort());
    for (const entry of providerCatalogue) expect(entry.defaultBaseUrl, entry.kind).toBe(core.get(entry.kind));
  });

  it.each([
    ["corvane-cloud", "Corvane Cloud", ""],
    ["openai", "OpenAI", "Your OpenAI model"],
    ["deepseek", "DeepSeek", "deepseek-chat"],
    ["openrouter", "OpenRouter", "Provider/model name"],
    ["custom-openai", "Custom OpenAI-compatible", "Model name from your provider"],
    ["unknown", "unknown", ""],
  ])("labels %s as %s with the placeholder %j", (kind, label, placeholder) => {
    expect(providerOptionLabel(kind, en)).toBe(label);
    expect(modelIdPlaceholder(kind, en)).toBe(placeholder);
  });

  it("translates only the custom endpoint's label and the keyed placeholders", () => {
    expect(providerOptionLabel("custom-openai", de)).not.toBe("Custom OpenAI-compatible");
    expect(providerOptionLabel("anthropic", de)).toBe("Anthropic");
    expect(modelIdPlaceholder("deepseek", de)).toBe("deepseek-chat");
    expect(modelIdPlaceholder("openai", de)).not.toBe("Your OpenAI model");
  });

  it.each([
    ["image", true, ["openrouter", "custom-openai"]],
    ["agent", true, providerCatalogue.map((entry) => entry.kind)],
    ["agent", false, providerCatalogue.slice(1).map((entry) => entry.kind)],
    ["text", true, providerCatalogue.slice(1).map((entry) => entry.kind)],
  ])("offers a %s draft (cloud available: %s) its kinds in catalogue order", (capability, cloud, kinds) => {
    expect(providerChoices(capability, cloud)).toEqual(kinds);
  });
});

describe("drafts", () => {
  it.each([
    ["to another kind: its default base URL, no model, no key", "anthropic",
      { kind: "anthropic", baseUrl: "https://api.anthropic.com/v1", model: "", apiKey: "" }],
    ["to the custom endpoint: an empty base URL", "custom-openai", { kind: "custom-openai", baseUrl: "", model: "", apiKey: "" }],
    ["to the same kind: only the key is cleared", "openai",
      { kind: "openai", baseUrl: "https://api.openai.com/v1", model: "gpt-text", apiKey: "" }],
    ["to an unknown kind: nothing changes", "nonsense", { kind: "openai", model: "gpt-text", apiKey: "typed" }],
  ])("moves a draft %s", (_, kind, expected) => {
    expect(withProvider(openaiDraft, kind)).toMatchObject({ ...expected, id: "writer", name: "Writer" });
  });

  it("adds text and image models with their defaults in the language in effect", () => {
    expect(newDraft("text", en, "0123abcd-ffff-4fff-8fff-ffffffffffff")).toEqual({
      id: "model-0123abcd", name: "Text model", description: "Use for focused writing, analysis, or transformation.",
      capability: "text", kind: "openai", baseUrl: "https://api.openai.com/v1", model: "", apiKey: "",
    });
    expect(newDraft("image", de)).toMatchObject({ capability: "image", kind: "openrouter", baseUrl: "https://openrouter.ai/api/v1" });
    expect(newDraft("image", de).name).toBe(de("model.imageName"));
    const first = newDraft("text", en);
    const second = newDraft("text", en);
    expect(first.id).toMatch(/^model-[0-9a-f]{8}$/);
    expect(second.id).not.toBe(first.id);
  });

  it("gives the agent its fixed name and description and never a key", () => {
    const drafts = draftsFromState({
      models: [
        { id: "agent", name: "Mine", description: "x", capability: "agent", kind: "openai", providerLabel: "OpenAI",
          baseUrl: "https://api.openai.com/v1", model: "gpt", hasApiKey: true, ready: true },
        { id: "w", name: "Writer", description: "Notes", capability: "text", kind: "groq", providerLabel: "Groq",
          baseUrl: "https://api.groq.com/openai/v1", model: "llama", hasApiKey: true, ready: true },
      ],
      cloudAvailable: true, cloudAuthenticated: false, ready: true,
    });
    expect(drafts[0]).toMatchObject({ name: "Agent model", description: "Plans the task, uses tools, and decides when a specialist model helps.", apiKey: "" });
    expect(drafts[1]).toEqual({ id: "w", name: "Writer", description: "Notes", capability: "text", kind: "groq",
      baseUrl: "https://api.groq.com/openai/v1", model: "llama", apiKey: "" });
  });

  const saved: ModelState = {
    id: "writer", name: "Writer", description: "", capability: "text", kind: "openai", providerLabel: "OpenAI",
    baseUrl: "https://api.openai.com/v1", model: "gpt-text", hasApiKey: true, ready: true,
  };
  it.each([
    ["the same base URL", {}, saved, true],
    ["a trailing slash and blanks", { baseUrl: "  https://api.openai.com/v1/ " }, saved, true],
    ["two trailing slashes", { baseUrl: "https://api.openai.com/v1//" }, saved, false],
    ["another base URL", { baseUrl: "https://api.openai.com/v2" }, saved, false],
    ["another kind", { kind: "groq" }, saved, false],
    ["no stored key", {}, { ...saved, hasApiKey: false }, false],
    ["a new draft", {}, undefined, false],
  ])("tells of a stored key with %s: %s", (_, change, model, expected) => {
    expect(keyIsStored({ ...openaiDraft, ...change }, model)).toBe(expected);
  });
});

describe("the field a refused save names", () => {
  const agent: SaveModelInput = {
    id: "agent", name: "Agent model", description: "", capability: "agent", kind: "openai",
    baseUrl: "https://api.openai.com/v1", model: "gpt", apiKey: "",
  };
  const cloudAgent: SaveModelInput = { ...agent, kind: "corvane-cloud", baseUrl: "", model: "" };
  const text = (id: string, fields: Partial<SaveModelInput> = {}): SaveModelInput => ({ ...openaiDraft, id, ...fields });
  const image: SaveModelInput = {
    id: "painter", name: "", description: "", capability: "image", kind: "openrouter",
    baseUrl: "https://openrouter.ai/api/v1", model: "p", apiKey: "",
  };
  const saved = [{ id: "agent", baseUrl: "https://api.openai.com/v1" }, { id: "a", baseUrl: "https://api.openai.com/v1" }] as ModelState[];

  it.each([
    ["an empty name, the first of two", "Each model needs a name of at most 80 characters",
      [agent, text("a"), text("b", { name: "  " }), text("c", { name: "" })], { id: "b", field: "name" }],
    ["a name of 81 characters counted as the core counts them", "Each model needs a name of at most 80 characters",
      [agent, text("a", { name: "😀".repeat(80) }), text("b", { name: "😀".repeat(81) })], { id: "b", field: "name" }],
    ["a name the user cannot edit (an image model's)", "Each model needs a name of at most 80 characters",
      [agent, image], null],
    ["notes of 501 characters", "Model usage notes must be at most 500 characters",
      [agent, text("a", { description: "x".repeat(500) }), text("b", { description: ` ${"x".repeat(501)} ` })], { id: "b", field: "description" }],
    ["a missing base URL, only where the kind has no default", "Enter the provider API base URL",
      [agent, text("a", { baseUrl: "" }), text("b", { kind: "custom-openai", baseUrl: " " })], { id: "b", field: "baseUrl" }],
    ["a refused base URL: not one the core took before", "Use HTTPS, or HTTP only for a loopback provider",
      [agent, text("a"), text("b", { baseUrl: "http://example.com/v1" })], { id: "b", field: "baseUrl" }],
    ["a base URL with a query", "The AI API base URL cannot contain credentials or a query string",
      [cloudAgent, text("a", { baseUrl: "https://x.example/v1?a=1" })], { id: "a", field: "baseUrl" }],
    ["a model id left empty, passing over the cloud agent's", "Enter a model name of at most 200 characters",
      [cloudAgent, text("a", { model: " " })], { id: "a", field: "model" }],
    ["a missing key, by the model's name", "Enter an API key for Writer two",
      [agent, text("a"), text("b", { name: " Writer two " })], { id: "b", field: "apiKey" }],
    ["a key too long", "The API key is too long",
      [agent, text("a", { apiKey: "k".repeat(2001) })], { id: "a", field: "apiKey" }],
    ["a refusal that names no field", "Configure exactly one Agent model", [agent, text("a")], null],
    ["a refusal whose draft is gone", "Enter an API key for Someone", [agent, text("a")], null],
  ] as const)("%s", (_, refusal, drafts, expected) => {
    expect(fieldInError(refusal, [...drafts], saved)).toEqual(expected);
  });

  it("names the base URL of the draft whose models were listed", () => {
    expect(listingFieldInError("Enter a valid AI API base URL", openaiDraft)).toEqual({ id: "writer", field: "baseUrl" });
    expect(listingFieldInError("OpenAI rejected the request (401)", openaiDraft)).toBeNull();
  });
});

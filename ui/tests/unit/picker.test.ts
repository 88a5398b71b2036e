import { describe, expect, it } from "vitest";
import {
  cloudImageOptions,
  filterCloudModelsForLocale,
  keptPickerKey,
  pickerOptions,
  storedPickerValue,
  type ModelPickerOption,
} from "../../src/picker";
import type { CloudModelCatalog, ModelSettingsState, ModelState } from "../../src/records";
import { pickerGroups, popoverPlacement } from "../../src/settings/ModelPicker";
import { callbackUrlOf } from "../../src/settings/operations";
import { providerMark } from "../../src/settings/ProviderLogo";
import { shortcutChoices, shortcutOptions } from "../../src/settings/shortcuts";

const cloudModel = (id: string, provider: string, capability = "chat") => ({ id, name: id.toUpperCase(), provider, capability });

const model = (fields: Partial<ModelState>): ModelState => ({
  id: "agent", name: "Agent model", description: "", capability: "agent", kind: "openai", providerLabel: "OpenAI",
  baseUrl: "https://api.openai.com/v1", model: "gpt", hasApiKey: true, ready: true, ...fields,
});
const settings = (models: ModelState[]): ModelSettingsState => ({ models, cloudAvailable: true, cloudAuthenticated: true, ready: true });
const catalog = (models: ReturnType<typeof cloudModel>[], chat = "", credits = 10): CloudModelCatalog => ({
  models, preferences: { chatModelId: chat, imageModelId: "" }, credits,
});

describe("the picker's options", () => {
  const models = [
    model({}),
    model({ id: "w", name: "Writer", capability: "text", kind: "groq", providerLabel: "Groq" }),
    model({ id: "lazy", name: "Lazy", capability: "text", ready: false }),
    model({ id: "img", name: "Pics", capability: "image", kind: "openrouter", providerLabel: "OpenRouter" }),
    model({ id: "cloudtext", capability: "text", kind: "corvane-cloud", providerLabel: "Corvane Cloud" }),
  ];
  const cloud = catalog([cloudModel("c1", "Acme"), cloudModel("i1", "Acme", "image"), cloudModel("c2", "Other")]);

  it("lists chat cloud models first, then the ready configured models that are no image and not the cloud", () => {
    expect(pickerOptions(cloud, settings(models), false, "en")).toEqual([
      { key: "cloud:chat:c1", modelId: "c1", name: "C1", provider: "Acme", capability: "chat", source: "cloud", disabled: false },
      { key: "cloud:chat:c2", modelId: "c2", name: "C2", provider: "Other", capability: "chat", source: "cloud", disabled: false },
      { key: "configured:agent:agent", modelId: "agent", name: "gpt", provider: "OpenAI", capability: "chat", source: "configured", disabled: false },
      { key: "configured:text:w", modelId: "w", name: "Writer", provider: "Groq", capability: "chat", source: "configured", disabled: false },
    ]);
  });

  it("disables only the cloud options while the balance is blocked", () => {
    const options = pickerOptions(cloud, settings(models), true, "en");
    expect(options.map((option) => option.disabled)).toEqual([true, true, false, false]);
  });

  it("names the agent by its provider label when it has no model id, and lists nothing without a catalog", () => {
    expect(pickerOptions(null, settings([model({ model: "" })]), false, "en").map((o) => o.name)).toEqual(["OpenAI"]);
    expect(pickerOptions(null, settings([model({ kind: "corvane-cloud", providerLabel: "Corvane Cloud" })]), false, "en")).toEqual([]);
  });

  it("offers the cloud's image models for the image choice", () => {
    expect(cloudImageOptions(cloud, "en").map((m) => m.id)).toEqual(["i1"]);
    expect(cloudImageOptions(null, "en")).toEqual([]);
  });
});

describe("the cloud models a locale shows", () => {
  const models = [
    cloudModel("qwen3-max", "Acme"),
    cloudModel("GLM-4", "Acme"),
    cloudModel("hunyuan", "  Tencent  "),
    cloudModel("gpt-5", "OpenAI"),
    cloudModel("x1", "Moonshot AI"),
    cloudModel("qwenish", "OpenAI"),
    cloudModel("deep", "DEEPSEEK"),
    cloudModel("step3", "StepFun Labs"),
  ];
  it.each([
    ["zh", ["qwen3-max", "GLM-4", "hunyuan", "x1", "qwenish", "deep"]],
    ["zh-CN", ["qwen3-max", "GLM-4", "hunyuan", "x1", "qwenish", "deep"]],
    [" ZH_tw ", ["qwen3-max", "GLM-4", "hunyuan", "x1", "qwenish", "deep"]],
    ["zhx", models.map((m) => m.id)],
    ["en", models.map((m) => m.id)],
    ["de", models.map((m) => m.id)],
  ])("%s", (locale, ids) => {
    expect(filterCloudModelsForLocale(models, locale).map((m) => m.id)).toEqual(ids);
  });
});

describe("keeping a usable choice", () => {
  const option = (key: string, disabled = false): ModelPickerOption => ({
    key, modelId: key.split(":")[2], name: key, provider: "P", capability: "chat",
    source: key.startsWith("cloud:") ? "cloud" : "configured", disabled,
  });
  const prefs = (chat: string) => ({ chatModelId: chat, imageModelId: "" });
  const options = [option("cloud:chat:a"), option("cloud:chat:b"), option("configured:text:w")];

  it.each([
    ["keeps a usable configured choice whatever the preference does", options, "configured:text:w", prefs("b"), prefs("a"), "configured:text:w"],
    ["keeps a cloud choice while the preference stays", options, "cloud:chat:a", prefs("b"), prefs("b"), "cloud:chat:a"],
    ["follows a cloud preference changed elsewhere", options, "cloud:chat:a", prefs("b"), prefs("a"), "cloud:chat:b"],
    ["keeps a cloud choice on the first catalog", options, "cloud:chat:a", prefs("b"), null, "cloud:chat:a"],
    ["moves a missing choice to the preferred option", options, "configured:text:gone", prefs("b"), null, "cloud:chat:b"],
    ["ignores an empty preference", options, "", prefs(""), null, "cloud:chat:a"],
    ["passes over a disabled preferred option", [option("cloud:chat:a", true), option("cloud:chat:b", true), option("configured:text:w")],
      "cloud:chat:a", prefs("b"), prefs("b"), "configured:text:w"],
    ["moves to the first enabled option without a catalog", options, "configured:text:gone", null, null, "cloud:chat:a"],
    ["empties the choice when nothing is enabled", [option("cloud:chat:a", true)], "cloud:chat:a", prefs("a"), prefs("a"), ""],
  ])("%s", (_, list, key, preferences, previous, expected) => {
    expect(keptPickerKey(list, key, preferences, previous)).toBe(expected);
  });

  it.each([
    ["configured:text:w", "configured:text:w"],
    ["configured:agent:agent", "configured:agent:agent"],
    ["cloud:chat:a", null],
  ])("stores %s as %s", (key, stored) => {
    expect(storedPickerValue(key)).toBe(stored);
  });
});

describe("the picker's popover", () => {
  it.each([
    ["below when there is room", { top: 100, bottom: 132, right: 900 }, 1280, 800,
      { left: 560, width: 340, top: 140, maxHeight: 390 }],
    ["above with 200 below and 100 above", { top: 120, bottom: 152, right: 900 }, 1280, 372,
      { left: 560, width: 340, bottom: 260, maxHeight: 100 }],
    ["above with less than 260 below even when above is smaller", { top: 40, bottom: 72, right: 900 }, 1280, 300,
      { left: 560, width: 340, bottom: 268, maxHeight: 20 }],
    ["above when there is more room above", { top: 600, bottom: 632, right: 900 }, 1280, 900,
      { left: 560, width: 340, bottom: 308, maxHeight: 390 }],
    ["in a narrow window: 276 wide at 12", { top: 100, bottom: 132, right: 100 }, 300, 800,
      { left: 12, width: 276, top: 140, maxHeight: 390 }],
    ["never past the right edge", { top: 100, bottom: 132, right: 1279 }, 1280, 800,
      { left: 928, width: 340, top: 140, maxHeight: 390 }],
    ["with no room anywhere", { top: 10, bottom: 790, right: 900 }, 1280, 800,
      { left: 560, width: 340, bottom: 798, maxHeight: 0 }],
  ])("opens %s", (_, rect, width, height, expected) => {
    expect(popoverPlacement(rect, width, height)).toEqual(expected);
  });

  it("groups cloud options and those of the cloud provider apart from custom providers", () => {
    const base = { modelId: "m", name: "n", capability: "chat" as const, disabled: false };
    const options: ModelPickerOption[] = [
      { ...base, key: "cloud:chat:a", provider: "Acme", source: "cloud" },
      { ...base, key: "configured:agent:agent", provider: "Corvane Cloud", source: "configured" },
      { ...base, key: "configured:text:w", provider: "Groq", source: "configured" },
    ];
    const groups = pickerGroups(options);
    expect(groups.cloud.map((o) => o.key)).toEqual(["cloud:chat:a", "configured:agent:agent"]);
    expect(groups.configured.map((o) => o.key)).toEqual(["configured:text:w"]);
  });
});

describe("provider marks", () => {
  it.each([
    ["Corvane Cloud", "corvane", false],
    ["OpenRouter", "openrouter", false],
    ["Anthropic", "anthropic", true],
    ["Google Gemini", "gemini", false],
    ["google", "gemini", false],
    ["DeepSeek", "deepseek", false],
    ["Moonshot AI", "moonshot", true],
    ["Kimi", "moonshot", true],
    ["Groq", "groq", true],
    ["Mistral", "mistral", false],
    ["OpenAI", "openai", true],
    ["Custom OpenAI-compatible", "openai", true],
    ["OpenRouter via OpenAI", "openrouter", false],
    ["Acme", undefined, undefined],
  ])("%s shows the %s mark", (provider, name, monochrome) => {
    const mark = providerMark(provider);
    expect(mark?.name).toBe(name);
    expect(mark?.monochrome).toBe(monochrome);
    if (mark) expect(mark.src).toMatch(/^data:image\/svg\+xml/);
  });
});

describe("shortcut choices", () => {
  it("labels the six hotkeys with a Linux keyboard's keys and keeps the stored texts", () => {
    expect(shortcutChoices.map((c) => c.value)).toEqual([
      "shift+super+Space", "shift+super+KeyK", "shift+alt+Space", "alt+super+Space", "alt+super+KeyK", "shift+super+KeyP",
    ]);
    expect(shortcutChoices.map((c) => c.label)).toEqual([
      "Super + Shift + Space", "Super + Shift + K", "Alt + Shift + Space", "Super + Alt + Space", "Super + Alt + K", "Super + Shift + P",
    ]);
  });

  it.each([
    ["shift+alt+Space", 6],
    ["", 6],
    ["control+alt+KeyJ", 7],
  ])("offers %j among %i choices, an unknown text as itself", (current, count) => {
    const options = shortcutOptions(current);
    expect(options).toHaveLength(count);
    if (count === 7) expect(options[6]).toEqual({ value: current, label: current });
  });
});

describe("sign-in deliveries", () => {
  it.each([
    [["https://x", "corvane://auth/callback?a=1", "corvane://second"], "corvane://auth/callback?a=1"],
    [["corvane-dev://auth/callback"], "corvane-dev://auth/callback"],
    [["CORVANE://auth/callback"], undefined],
    [[], undefined],
    [null, undefined],
    ["corvane://auth/callback", undefined],
  ])("picks the first of %j", (urls, expected) => {
    expect(callbackUrlOf(urls)).toBe(expected);
  });
});

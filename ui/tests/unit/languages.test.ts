import { afterEach, describe, expect, it, vi } from "vitest";
import { fillPlaceholders, languageEntry, resolveLanguageCode, systemLanguage, translatorFor } from "../../src/i18n";
import { FakeCore } from "../support/fakeCore";

afterEach(() => {
  delete window.__CORVANE__;
  vi.restoreAllMocks();
});

describe("resolveLanguageCode", () => {
  it.each([
    ["en", "en"],
    ["EN-gb", "en"],
    ["en-AU", "en"],
    ["zh-TW", "zh"],
    ["zh-Hant", "zh"],
    ["zh-hans", "zh"],
    ["de-CH", "de"],
    ["fr-CA", "fr"],
    ["es-419", "es"],
    ["pt-PT", "pt"],
    ["pt-BR", "pt"],
    ["it", undefined],
    ["de_DE", undefined],
    ["", undefined],
    [null, undefined],
    [undefined, undefined],
  ])("%s resolves to %s", (tag, code) => {
    expect(resolveLanguageCode(tag)).toBe(code);
  });
});

describe("systemLanguage", () => {
  function browserPrefers(languages: string[], language = languages[0] ?? "") {
    vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
    vi.spyOn(navigator, "language", "get").mockReturnValue(language);
  }

  it.each([
    [["it", "fr-CA"], "fr"],
    [["zh-TW"], "zh"],
    [["it", "de_DE"], "en"],
    [["es-MX", "de"], "es"],
  ])("browser list %j gives %s", (languages, code) => {
    browserPrefers(languages);
    expect(systemLanguage()).toBe(code);
  });

  it("uses the single browser language when there is no list", () => {
    browserPrefers([], "pt-BR");
    expect(systemLanguage()).toBe("pt");
  });

  it("prefers the shell's ordered system list over the browser's", () => {
    browserPrefers(["en-US"]);
    new FakeCore({ languages: ["it", "fr-CA", "de"] }).install();
    expect(systemLanguage()).toBe("fr");
  });

  it("falls back on the browser when the shell's list is empty", () => {
    browserPrefers(["de-AT"]);
    new FakeCore({ languages: [] }).install();
    expect(systemLanguage()).toBe("de");
  });
});

describe("t", () => {
  it.each([
    ["en", 0, "0 models saved."],
    ["en", 1, "1 model saved."],
    ["en", 2, "2 models saved."],
    ["fr", 0, "0 modèle enregistré."],
    ["fr", 1, "1 modèle enregistré."],
    ["fr", 2, "2 modèles enregistrés."],
    ["pt", 0, "0 modelo salvo."],
    ["pt", 1, "1 modelo salvo."],
    ["de", 0, "0 Modelle gespeichert."],
    ["de", 1, "1 Modell gespeichert."],
    ["es", 1, "1 modelo guardado."],
    ["es", 1000000, "1000000 modelos guardados."],
    ["zh", 0, "已保存 0 个模型。"],
    ["zh", 1, "已保存 1 个模型。"],
    ["zh", 7, "已保存 7 个模型。"],
  ])("%s model.saved with count %d", (code, count, text) => {
    expect(translatorFor(languageEntry(code))("model.saved", { count })).toBe(text);
  });

  const t = translatorFor(languageEntry("en"));

  it.each([
    ["model.saved", undefined, "{count} models saved."],
    ["model.remove", {}, "Remove {name}"],
    ["model.remove", { name: "Groq" }, "Remove Groq"],
    ["model.remove", { name: 0 }, "Remove 0"],
    ["model.remove", { name: "" }, "Remove "],
    ["model.remove", { name: undefined }, "Remove {name}"],
    ["conversation.remaining", { count: 1 }, "1 change still needs review."],
    ["conversation.remaining", { count: 2 }, "2 changes still need review."],
    ["capture.copied", { done: 2, total: 5, bytes: "1 KB" }, "Verified 2/5 files · 1 KB/{totalBytes}"],
    ["no.such.key", { name: "x" }, "no.such.key"],
    ["common.close", { close: "x" }, "Close"],
  ])("%s with %j", (key, params, text) => {
    expect(t(key, params as Record<string, string | number | undefined> | undefined)).toBe(text);
  });

  it("falls back on English for a key missing in a language", () => {
    const partial = { ...languageEntry("de"), messages: { ...languageEntry("de").messages } };
    delete (partial.messages as Record<string, unknown>)["common.close"];
    expect(translatorFor(partial)("common.close")).toBe("Close");
    expect(translatorFor(partial)("common.done")).toBe("Fertig");
  });

  it("makes one translate function per language", () => {
    expect(translatorFor(languageEntry("de"))).toBe(translatorFor(languageEntry("de")));
    expect(translatorFor(languageEntry("de"))).not.toBe(translatorFor(languageEntry("fr")));
    expect(languageEntry("it").code).toBe("en");
  });

  it("fills placeholders only where a value is given", () => {
    expect(fillPlaceholders("{a} and {b_2} and {a}", { a: 1 })).toBe("1 and {b_2} and 1");
    expect(fillPlaceholders("{a}", undefined)).toBe("{a}");
    expect(fillPlaceholders("{toString}", {})).toBe("{toString}");
  });
});

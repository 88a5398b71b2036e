import { describe, expect, it } from "vitest";
import { supportedLanguages } from "../../src/i18n";
import type { MessageValue } from "../../src/i18n/messages/types";
import { expectedKeys, pluralKeys } from "../support/catalogueKeys";

const english = supportedLanguages[0].messages as Record<string, MessageValue>;
const others = supportedLanguages.slice(1);

function texts(value: MessageValue): string[] {
  return typeof value === "string" ? [value] : [value.one, value.other];
}

function placeholders(value: MessageValue): string[] {
  return [...new Set(texts(value).flatMap((text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1])))].sort();
}

describe("the catalogue", () => {
  it("holds exactly the interface's keys in every language", () => {
    const expected = Object.values(expectedKeys).flat().sort();
    expect(expected).toHaveLength(279);
    expect(Object.keys(expectedKeys)).toHaveLength(16);
    for (const [prefix, keys] of Object.entries(expectedKeys)) {
      for (const key of keys) expect(key.startsWith(`${prefix}.`)).toBe(true);
    }
    for (const language of supportedLanguages) {
      expect(Object.keys(language.messages).sort(), language.code).toEqual(expected);
    }
  });

  it("keeps every placeholder of the English text, and no other", () => {
    for (const language of others) {
      const messages = language.messages as Record<string, MessageValue>;
      for (const key of Object.keys(english)) {
        expect(placeholders(messages[key]), `${language.code} ${key}`).toEqual(placeholders(english[key]));
      }
    }
  });

  it("gives plural forms exactly for the plural keys, and plain texts in Simplified Chinese", () => {
    for (const language of supportedLanguages) {
      const messages = language.messages as Record<string, MessageValue>;
      for (const [key, value] of Object.entries(messages)) {
        const plural = pluralKeys.includes(key) && language.code !== "zh";
        expect(typeof value === "object", `${language.code} ${key}`).toBe(plural);
        if (typeof value === "object") {
          expect(Object.keys(value).sort()).toEqual(["one", "other"]);
          expect(value.one).toContain("{count}");
          expect(value.other).toContain("{count}");
        }
      }
    }
  });

  it("leaves the product name untranslated and never sends the user to another system", () => {
    for (const language of supportedLanguages) {
      const messages = language.messages as Record<string, MessageValue>;
      for (const [key, value] of Object.entries(messages)) {
        for (const text of texts(value)) {
          expect(text.trim(), `${language.code} ${key}`).not.toBe("");
          expect(text, `${language.code} ${key}`).not.toMatch(/Windows|WSL|macOS|\bMac\b|⌘/);
        }
        if (texts(english[key]).some((text) => text.includes("Corvane"))) {
          expect(texts(value).every((text) => text.includes("Corvane")), `${language.code} ${key}`).toBe(true);
        }
      }
    }
  });

  it("says where a sign-in lapsed with one of the Chinese sign-in words", () => {
    const chinese = supportedLanguages.find((language) => language.code === "zh")!.messages;
    expect(chinese["message.cloudAuthorizationRequired"]).toMatch(/授权|登录|过期/);
  });
});

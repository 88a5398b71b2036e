import type { MessageKey } from "./messages/en";
import type { MessageValue } from "./messages/types";
import { englishLanguage, type SupportedLanguage } from "./languages";

export type Params = Record<string, string | number | undefined>;
export type Translate = (key: MessageKey | (string & {}), params?: Params) => string;

/** Replaces every {name} whose value params hold; other placeholders stay as written. */
export function fillPlaceholders(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined ? whole : String(value);
  });
}

const pluralRules = new Map<string, Intl.PluralRules>();

function pluralRulesFor(htmlLang: string): Intl.PluralRules {
  let rules = pluralRules.get(htmlLang);
  if (!rules) {
    rules = new Intl.PluralRules(htmlLang);
    pluralRules.set(htmlLang, rules);
  }
  return rules;
}

function textOf(value: MessageValue, rules: Intl.PluralRules, params?: Params): string {
  if (typeof value === "string") return value;
  const count = Number(params?.count ?? 0);
  const category = rules.select(Number.isNaN(count) ? 0 : count);
  return category === "one" ? value.one : value.other;
}

const translators = new WeakMap<SupportedLanguage, Translate>();

/** The translate function of a language, made once and kept. */
export function translatorFor(language: SupportedLanguage): Translate {
  let translate = translators.get(language);
  if (!translate) {
    const rules = pluralRulesFor(language.htmlLang);
    const english = englishLanguage.messages as Record<string, MessageValue>;
    const messages = language.messages as Record<string, MessageValue>;
    translate = (key, params) => {
      const own = Object.prototype.hasOwnProperty.call(messages, key) ? messages[key] : undefined;
      const value = own ?? (Object.prototype.hasOwnProperty.call(english, key) ? english[key] : undefined);
      if (value === undefined) return key;
      return fillPlaceholders(textOf(value, rules, params), params);
    };
    translators.set(language, translate);
  }
  return translate;
}


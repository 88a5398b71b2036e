import { de } from "./messages/de";
import { en, type Catalogue } from "./messages/en";
import { es } from "./messages/es";
import { fr } from "./messages/fr";
import { pt } from "./messages/pt";
import { zh } from "./messages/zh";
import { systemLanguages } from "../core";

export type LanguageCode = "en" | "zh" | "de" | "fr" | "es" | "pt";

export interface SupportedLanguage {
  code: LanguageCode;
  htmlLang: string;
  nativeName: string;
  aliases: string[];
  messages: Catalogue;
}

export const supportedLanguages: readonly SupportedLanguage[] = [
  { code: "en", htmlLang: "en", nativeName: "English", aliases: ["en", "en-US", "en-GB"], messages: en },
  { code: "zh", htmlLang: "zh-CN", nativeName: "简体中文", aliases: ["zh", "zh-CN", "zh-Hans", "zh-SG"], messages: zh },
  { code: "de", htmlLang: "de-DE", nativeName: "Deutsch", aliases: ["de", "de-DE", "de-AT", "de-CH"], messages: de },
  {
    code: "fr",
    htmlLang: "fr-FR",
    nativeName: "Français",
    aliases: ["fr", "fr-FR", "fr-CA", "fr-BE", "fr-CH"],
    messages: fr,
  },
  {
    code: "es",
    htmlLang: "es-ES",
    nativeName: "Español",
    aliases: ["es", "es-ES", "es-MX", "es-AR", "es-419"],
    messages: es,
  },
  { code: "pt", htmlLang: "pt-BR", nativeName: "Português", aliases: ["pt", "pt-BR", "pt-PT"], messages: pt },
];

export const englishLanguage = supportedLanguages[0];

function lookup(tag: string): LanguageCode | undefined {
  return supportedLanguages.find(
    (language) => language.code === tag || language.aliases.some((alias) => alias.toLowerCase() === tag),
  )?.code;
}

/** The supported language a tag names, by the whole tag and then by its primary subtag. */
export function resolveLanguageCode(tag: string | null | undefined): LanguageCode | undefined {
  if (!tag) return undefined;
  const lower = tag.toLowerCase();
  return lookup(lower) ?? lookup(lower.split("-")[0]);
}

/** The first preferred language that resolves: the shell's system list, else the browser's. */
export function systemLanguage(): LanguageCode {
  const fromShell = systemLanguages();
  const preferred =
    fromShell.length > 0
      ? fromShell
      : typeof navigator === "undefined"
        ? []
        : navigator.languages && navigator.languages.length > 0
          ? navigator.languages
          : [navigator.language];
  for (const tag of preferred) {
    const code = resolveLanguageCode(tag);
    if (code) return code;
  }
  return "en";
}

export function languageEntry(code: string): SupportedLanguage {
  return supportedLanguages.find((language) => language.code === code) ?? englishLanguage;
}

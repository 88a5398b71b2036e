export { I18nProvider, useI18n, useTrayLabels, preferenceFromStored } from "./I18nProvider";
export type { I18nValue, LanguagePreference } from "./I18nProvider";
export { supportedLanguages, resolveLanguageCode, systemLanguage, languageEntry } from "./languages";
export type { LanguageCode, SupportedLanguage } from "./languages";
export { fillPlaceholders, translatorFor } from "./translate";
export type { Params, Translate } from "./translate";
export type { MessageKey, Catalogue } from "./messages/en";

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { hasBridge } from "../core";
import { languageEntry, resolveLanguageCode, systemLanguage, type LanguageCode } from "./languages";
import { loadLanguagePreference, sendTrayLabels, storeLanguagePreference } from "./operations";
import { translatorFor, type Translate } from "./translate";

export type LanguagePreference = "system" | LanguageCode;

export interface I18nValue {
  locale: LanguageCode;
  preference: LanguagePreference;
  setPreference: (value: LanguagePreference) => void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

/** A stored text as a preference: "system" stays, anything else must name a supported language. */
export function preferenceFromStored(stored: unknown): LanguagePreference {
  if (stored === "system") return "system";
  return typeof stored === "string" ? (resolveLanguageCode(stored) ?? "system") : "system";
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const inShell = useRef(hasBridge()).current;
  const [preference, setPreferenceState] = useState<LanguagePreference>("system");
  const [loaded, setLoaded] = useState(!inShell);
  const [system, setSystem] = useState<LanguageCode>(() => systemLanguage());
  const chosen = useRef(false);

  useEffect(() => {
    if (!inShell) return;
    let live = true;
    loadLanguagePreference().then(
      (stored) => {
        if (live && !chosen.current) setPreferenceState(preferenceFromStored(stored));
      },
      () => {},
    ).finally(() => {
      if (live) setLoaded(true);
    });
    return () => {
      live = false;
    };
  }, [inShell]);

  useEffect(() => {
    const onChange = () => setSystem(systemLanguage());
    window.addEventListener("languagechange", onChange);
    return () => window.removeEventListener("languagechange", onChange);
  }, []);

  const language = languageEntry(preference === "system" ? system : preference);

  useEffect(() => {
    document.documentElement.lang = language.htmlLang;
    if (loaded && inShell) storeLanguagePreference(preference).catch(() => {});
  }, [language.htmlLang, preference, loaded, inShell]);

  const setPreference = useCallback((value: LanguagePreference) => {
    chosen.current = true;
    setPreferenceState(value);
  }, []);

  const t = translatorFor(language);
  const value = useMemo<I18nValue>(
    () => ({ locale: language.code, preference, setPreference, t }),
    [language.code, preference, setPreference, t],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used inside I18nProvider");
  return value;
}

/** Sends the tray menu its labels in the language in effect: once at first, again on each change. */
export function useTrayLabels(t: Translate): void {
  const inShell = useRef(hasBridge()).current;
  useEffect(() => {
    if (!inShell) return;
    const labels = { show: t("tray.show"), capture: t("tray.capture"), settings: t("tray.settings"), quit: t("tray.quit") };
    sendTrayLabels(labels).catch(() => {});
  }, [t, inShell]);
}

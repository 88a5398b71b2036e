import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider, useI18n, useTrayLabels, type LanguagePreference } from "../../src/i18n";
import { FakeCore } from "../support/fakeCore";

let choose: (value: LanguagePreference) => void = () => {};
let rerenderProbe: () => void = () => {};

function Probe() {
  const { locale, preference, setPreference, t } = useI18n();
  const [, setTick] = useState(0);
  useTrayLabels(t);
  choose = setPreference;
  rerenderProbe = () => setTick((n) => n + 1);
  return (
    <p data-testid="probe" data-locale={locale} data-preference={preference}>
      {t("common.close")}
    </p>
  );
}

function mount() {
  return render(
    <I18nProvider>
      <Probe />
    </I18nProvider>,
  );
}

function browserPrefers(...languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0]);
}

const probe = () => screen.getByTestId("probe");
const stored = (fake: FakeCore) => fake.callsOf("set_language_preference").map((call) => call.args.value);
const trayPushes = (fake: FakeCore) => fake.callsOf("set_tray_labels").map((call) => (call.args.labels as { quit: string }).quit);

afterEach(() => {
  cleanup();
  delete window.__CORVANE__;
  vi.restoreAllMocks();
  document.documentElement.lang = "";
});

describe("I18nProvider", () => {
  it.each([
    ["de-CH", "de", "de", "Schließen", "de-DE"],
    ["system", "en", "system", "Close", "en"],
    ["it", "en", "system", "Close", "en"],
    ["", "en", "system", "Close", "en"],
    [null, "en", "system", "Close", "en"],
    [42, "en", "system", "Close", "en"],
  ])("a stored %j loads as %s and is stored back as %s", async (value, locale, preference, text, htmlLang) => {
    browserPrefers("en-US");
    const fake = new FakeCore().answer("get_language_preference", value).answer("set_language_preference", null).install();
    fake.answer("set_tray_labels", null);
    mount();
    await waitFor(() => expect(stored(fake)).toEqual([preference]));
    expect(probe().dataset).toMatchObject({ locale, preference });
    expect(probe().textContent).toBe(text);
    expect(document.documentElement.lang).toBe(htmlLang);
  });

  it("writes nothing before the stored preference is read, and stores system after a failed read", async () => {
    browserPrefers("fr-FR");
    const fake = new FakeCore().answer("set_language_preference", null).answer("set_tray_labels", null).install();
    mount();
    expect(document.documentElement.lang).toBe("fr-FR");
    await waitFor(() => expect(fake.pendingOf("get_language_preference")).toHaveLength(1));
    expect(stored(fake)).toEqual([]);
    await act(async () => fake.pending("get_language_preference").reject("Settings lock failed"));
    await waitFor(() => expect(stored(fake)).toEqual(["system"]));
    expect(probe().textContent).toBe("Fermer");
  });

  it("without the bridge reads and stores nothing", async () => {
    browserPrefers("de-DE");
    mount();
    expect(probe().textContent).toBe("Schließen");
    const fake = new FakeCore().install();
    await act(async () => choose("es"));
    expect(probe().textContent).toBe("Cerrar");
    expect(document.documentElement.lang).toBe("es-ES");
    expect(fake.calls).toEqual([]);
  });

  it("pushes the tray labels at first render and once per change of the language in effect", async () => {
    browserPrefers("en-US");
    const fake = new FakeCore()
      .answer("get_language_preference", "de")
      .answer("set_language_preference", null)
      .answer("set_tray_labels", null)
      .install();
    mount();
    await waitFor(() => expect(trayPushes(fake)).toEqual(["Quit Corvane", "Corvane beenden"]));
    act(() => rerenderProbe());
    act(() => rerenderProbe());
    await act(async () => choose("de"));
    expect(trayPushes(fake)).toHaveLength(2);
    await act(async () => choose("fr"));
    await act(async () => choose("system"));
    await act(async () => choose("en"));
    expect(trayPushes(fake)).toEqual(["Quit Corvane", "Corvane beenden", "Quitter Corvane", "Quit Corvane"]);
    expect(stored(fake)).toEqual(["de", "fr", "system", "en"]);
  });

  it("ignores failed writes of the preference and the tray labels", async () => {
    browserPrefers("en-US");
    const fake = new FakeCore()
      .answer("get_language_preference", "pt-BR")
      .fail("set_language_preference", "Settings lock failed")
      .fail("set_tray_labels", "Corvane tray icon is unavailable")
      .install();
    mount();
    await waitFor(() => expect(stored(fake)).toEqual(["pt"]));
    expect(probe().textContent).toBe("Fechar");
  });

  it("follows a change of the system language under system, and stores system again", async () => {
    browserPrefers("en-US");
    const fake = new FakeCore()
      .answer("get_language_preference", "system")
      .answer("set_language_preference", null)
      .answer("set_tray_labels", null)
      .install();
    mount();
    await waitFor(() => expect(stored(fake)).toEqual(["system"]));
    browserPrefers("es-MX");
    await act(async () => window.dispatchEvent(new Event("languagechange")));
    expect(probe().textContent).toBe("Cerrar");
    expect(document.documentElement.lang).toBe("es-ES");
    expect(stored(fake)).toEqual(["system", "system"]);
    expect(trayPushes(fake)).toEqual(["Quit Corvane", "Salir de Corvane"]);
  });

  it("keeps a choice made while the stored preference is still being read", async () => {
    browserPrefers("en-US");
    const fake = new FakeCore().answer("set_language_preference", null).answer("set_tray_labels", null).install();
    mount();
    await act(async () => choose("zh"));
    await act(async () => fake.pending("get_language_preference").resolve("de"));
    await waitFor(() => expect(stored(fake)).toEqual(["zh"]));
    expect(probe().textContent).toBe("关闭");
  });

  it("refuses to be used outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow(new Error("useI18n must be used inside I18nProvider"));
  });
});

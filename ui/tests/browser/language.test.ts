import { describe, expect, it } from "vitest";
import { openPage, pageRig } from "../support/browser";

const rig = pageRig();

const supported = `fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
  currentBuild: null, requiredBuild: null, unsupportedReason: null});
  fake.answer("set_language_preference", null); fake.answer("set_tray_labels", null);`;

describe("the page's language in the browser", () => {
  it.each([
    ["a stored de-CH", `fake.answer("get_language_preference", "de-CH");`, "en-US", "de-DE", "Verfügbarer Speicher wird geprüft", "de"],
    ["the shell's list it, fr_CA", `fake.answer("get_language_preference", null); fake.languages = ["it", "fr-CA"];`, "en-US", "fr-FR", "Vérification de l’espace disponible", "system"],
    ["the browser's zh-TW", `fake.answer("get_language_preference", "system");`, "zh-TW", "zh-CN", "正在检查可用存储空间", "system"],
  ])("%s", async (_, script, locale, htmlLang, heading, storedBack) => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, `${supported} ${script} fake.install(window);`, {
      locale,
    });
    await expect.poll(() => page.evaluate(() => document.documentElement.lang)).toBe(htmlLang);
    await expect.poll(() => page.locator(".startup-gate h2").textContent()).toBe(heading);
    await expect
      .poll(() => page.evaluate(() => (window as any).__fake.callsOf("set_language_preference").map((c: any) => c.args.value)))
      .toEqual([storedBack]);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

import { describe, expect, it } from "vitest";
import { de } from "../../src/i18n/messages/de";
import { en } from "../../src/i18n/messages/en";
import { fr } from "../../src/i18n/messages/fr";
import type { MessageValue } from "../../src/i18n/messages/types";
import { appAvailable, endedAfterEachTest, makeHome, skipReason, startApp, type AppRun } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();

function ownTexts(messages: Record<string, MessageValue>): string[] {
  const english = en as Record<string, MessageValue>;
  return Object.entries(messages)
    .filter(([key, value]) => typeof value === "string" && value !== english[key] && !value.includes("{"))
    .map(([, value]) => value as string);
}

async function visibleText(run: AppRun): Promise<string> {
  return run.evaluate<string>(`return document.body.innerText;`);
}

describe.skipIf(!appAvailable)("the page's language in the real app", () => {
  it("shows the page in German once German is stored", async () => {
    const home = makeHome();
    homes.push(home);
    const first = await startApp({ home });
    runs.push(first);
    // The page stores its loaded preference back once; wait for that before choosing German.
    await first.waitFor(`return document.documentElement.lang !== "" &&
      (await window.__CORVANE__.invoke("get_language_preference", {})) === "system";`);
    await first.evaluate(`return await window.__CORVANE__.invoke("set_language_preference", {value: "de"});`);
    await first.stop();
    runs.pop();

    const second = await startApp({ home });
    runs.push(second);
    await second.waitFor(`return document.documentElement.lang === "de-DE";`);
    const german = ownTexts(de);
    await second.waitFor(`const text = document.body.innerText;
      return ${JSON.stringify(german)}.some((t) => text.includes(t));`);
    expect(await second.evaluate(`return await window.__CORVANE__.invoke("get_language_preference", {});`)).toBe("de");
  });

  it("follows the system's language list when nothing is stored", async () => {
    const run = await startApp({ env: { LANGUAGE: "it:fr_CA" } });
    runs.push(run);
    homes.push(run.home);
    await run.waitFor(`return document.documentElement.lang === "fr-FR";`);
    const french = ownTexts(fr);
    await run.waitFor(`const text = document.body.innerText;
      return ${JSON.stringify(french)}.some((t) => text.includes(t));`);
    expect(await visibleText(run)).not.toContain(en["startup.windows.checkingTitle"]);
  });
});

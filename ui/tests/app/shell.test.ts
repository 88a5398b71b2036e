import { describe, expect, it } from "vitest";
import { translateError } from "../../src/errors";
import { languageEntry, translatorFor } from "../../src/i18n";
import { appAvailable, endedAfterEachTest, skipReason, startApp } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();

describe.skipIf(!appAvailable)("the page shell in the real app", () => {
  it("passes its gates, holds the app's version and shows a failed command mapped", async () => {
    const run = await startApp({ env: { LANGUAGE: "en" } });
    runs.push(run);
    homes.push(run.home);
    await run.waitFor(`return document.querySelector("main.shell") !== null &&
      document.querySelector('[role="alertdialog"]') === null;`);
    const version = await run.waitFor<string>(`const held = document.querySelector("main.shell").dataset.version;
      return held !== "—" && held;`);
    expect(version).toBe(await run.evaluate<string>(`return window.__CORVANE__.version;`));

    // Without a signed-in model the page asks for one; starting a sign-in cannot reach the service here.
    await run.waitFor(`return document.querySelector(".model-setup-notice") !== null;`);
    const raw = await run.evaluate<string>(`try { await window.__CORVANE__.invoke("begin_login", {}); return ""; }
      catch (error) { return String(error); }`);
    expect(raw).not.toBe("");
    // The launch's automatic capture of the empty clipboard fails first with its own line; the
    // mapped failure of the sign-in then replaces it.
    await run.waitFor(`return document.querySelector(".inline-message")?.textContent === "Copy text, files, or a directory first";`);
    // A refusal, marked as one although no error word is in it.
    expect(await run.evaluate(`return document.querySelector(".inline-message").dataset.error;`)).toBe("true");
    const expected = translateError(raw, translatorFor(languageEntry("en")));
    await run.evaluate(`document.querySelector(".model-setup-notice button.primary").click(); return null;`);
    await run.waitFor(`return document.querySelector(".inline-message")?.textContent === ${JSON.stringify(expected)};`);
    expect(await run.evaluate(`return document.querySelector(".inline-message").dataset.error;`)).toBe("true");
  });
});

// The settings in the real app under Xvfb with the real core: a provider model configured with a key
// against a loopback provider inside a private keyring, tested, listed and saved, then picked in the
// composer; language, workspace access and a shortcut changed; and the quiet catalog refresh when the
// window gains focus again. A test-build record of every bridge answer and event payload shows that
// the key never reaches the page.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { appAvailable, endedAfterEachTest, makeHome, skipReason, startApp, until } from "../support/app";
import { cloudService, filesHolding, provider } from "../support/loopback";

if (!appAvailable) console.warn(skipReason);

const { runs, homes, servers, children } = endedAfterEachTest();

// Page-side helpers, evaluated in the page: fields found by their label's text inside a scope.
const helpers = `
  const q = (selector, scope = document) => scope.querySelector(selector);
  const labelled = (scope, text) => [...scope.querySelectorAll("label")]
    .find((label) => label.querySelector("span")?.textContent === text)?.querySelector("input, select, textarea");
  const setValue = (element, value) => {
    const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype
      : element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(element, value);
    element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  };
  const agentCard = () => q('.model-card[data-model-id="agent"]');
  const message = () => q(".inline-message")?.textContent ?? "";
`;
const inPage = (body: string) => `${helpers}\n${body}`;

describe.skipIf(!appAvailable)("the settings in the real app", () => {
  it("configures a provider model with a key, tests, lists and saves it, picks it and changes the preferences", async () => {
    const stand = await provider();
    servers.push(stand);
    const key = `sk-corvane-${Math.random().toString(36).slice(2)}-secret`;
    const home = makeHome();
    homes.push(home);
    const record = join(home, "bridge-record.jsonl");
    const run = await startApp({ home, keyring: true, env: { LANGUAGE: "en", CORVANE_TEST_BRIDGE_RECORD: record } });
    runs.push(run);

    // The default setup is the cloud agent, not signed in: the page asks for a model.
    await run.waitFor(inPage(`return q(".model-setup-notice") !== null;`));
    await run.evaluate(inPage(`q(".model-setup-notice button.secondary").click(); return null;`));
    await run.waitFor(inPage(`return q("aside.preferences") !== null && agentCard() !== null;`));
    await run.evaluate(inPage(`setValue(labelled(agentCard(), "Provider"), "custom-openai"); return null;`));
    await run.waitFor(inPage(`return labelled(agentCard(), "API base URL") !== undefined;`));
    await run.evaluate(inPage(`setValue(labelled(agentCard(), "API base URL"), ${JSON.stringify(`${stand.origin}/v1`)}); return null;`));
    expect(await run.evaluate(inPage(`return labelled(agentCard(), "API key").placeholder;`))).toBe("Required");

    // The key is typed with real keys.
    run.focusWindow();
    await run.evaluate(inPage(`labelled(agentCard(), "API key").focus(); return null;`));
    run.xdotool("type", "--delay", "5", key);
    await run.waitFor(inPage(`return labelled(agentCard(), "API key").value === ${JSON.stringify(key)};`));

    // List the provider's models with the typed, unsaved key, and choose one.
    await run.evaluate(inPage(`[...agentCard().querySelectorAll(".model-inline-actions button")]
      .find((b) => b.textContent === "Load models from provider").click(); return null;`));
    await run.waitFor(inPage(`return labelled(agentCard(), "Available models") !== undefined;`));
    expect(await run.evaluate(inPage(`return message();`))).toBe("2 compatible models loaded from the provider.");
    expect(await run.evaluate(inPage(`return [...labelled(agentCard(), "Available models").options].map((o) => o.value);`)))
      .toEqual(["", "stand-in-large", "stand-in-small"]);
    await run.evaluate(inPage(`setValue(labelled(agentCard(), "Available models"), "stand-in-large"); return null;`));
    expect(await run.evaluate(inPage(`return labelled(agentCard(), "Model ID").value;`))).toBe("stand-in-large");

    // Save and test: the core saves the setup and sends one direct edit with the key.
    await run.evaluate(inPage(`q(".model-test", agentCard()).click(); return null;`));
    await run.waitFor(inPage(`return message() === "Agent model is ready.";`));
    expect(await run.evaluate(inPage(`return labelled(agentCard(), "API key").value;`))).toBe("");
    expect(await run.evaluate(inPage(`return labelled(agentCard(), "API key").placeholder;`)))
      .toBe("Stored in your desktop keyring (Secret Service)");
    expect(stand.seen.map((s) => `${s.method} ${s.path} ${s.authorization}`)).toEqual([
      `GET /v1/models Bearer ${key}`,
      `POST /v1/chat/completions Bearer ${key}`,
    ]);

    // Save the setup: the panel closes and the composer's picker offers the model.
    await run.evaluate(inPage(`q(".provider-actions button.primary").click(); return null;`));
    await run.waitFor(inPage(`return q("aside.preferences") === null && message() === "1 model saved.";`));

    await run.waitFor(inPage(`return q(".composer-model-copy")?.textContent === "stand-in-large";`));
    await run.evaluate(inPage(`q(".composer-model-trigger").click(); return null;`));
    await run.waitFor(inPage(`const popover = q(".composer-model-popover"); return popover !== null && popover.style.visibility === "";`));
    expect(await run.evaluate(inPage(`return [...document.querySelectorAll(".composer-model-option")].map((o) => o.textContent);`)))
      .toEqual(["stand-in-largeCustom OpenAI-compatible"]);
    await run.evaluate(inPage(`q(".composer-model-option").click(); return null;`));
    await run.waitFor(inPage(`return q(".composer-model-popover") === null;`));
    await run.waitFor(`return (await window.__CORVANE__.invoke("get_selected_model", {})) === "configured:agent:agent";`);

    // Settings by the keyboard shortcut, with real keys.
    run.focusWindow();
    run.xdotool("key", "ctrl+comma");
    await run.waitFor(inPage(`return q("aside.preferences") !== null;`));

    // Workspace access, not given yet (the launch capture put the notice away), given here.
    expect(await run.evaluate(inPage(`return q(".preference-toggle input").checked;`))).toBe(false);
    await run.evaluate(inPage(`q(".preference-toggle input").click(); return null;`));
    await run.waitFor(`return (await window.__CORVANE__.invoke("get_workspace_access", {})).enabled === true;`);
    expect(await run.evaluate(inPage(`return q(".preference-toggle input").checked;`))).toBe(true);

    // A shortcut.
    await run.evaluate(inPage(`setValue(q('select[data-action="newTask"]'), "alt+super+KeyK"); return null;`));
    await run.waitFor(inPage(`return message() === "Global shortcut updated.";`));
    expect(await run.evaluate(`return (await window.__CORVANE__.invoke("get_shortcuts", {})).newTask;`)).toBe("alt+super+KeyK");
    expect(await run.evaluate(inPage(`return q('select[data-action="newTask"]').selectedOptions[0].textContent;`))).toBe("Super + Alt + K");

    // The language.
    await run.evaluate(inPage(`setValue(q('section[data-section="language"] select'), "de"); return null;`));
    await run.waitFor(`return document.documentElement.lang === "de-DE";`);
    await run.waitFor(inPage(`return q("aside.preferences h2")?.textContent === "Einstellungen";`));
    await run.waitFor(`return (await window.__CORVANE__.invoke("get_language_preference", {})) === "de";`);

    // The page loaded again asks the core afresh: the key is held, and a test reaches the provider with it.
    await run.reload();
    await run.waitFor(`return document.querySelector("main.shell") !== null;`);
    const state = await run.evaluate<{ models: Array<{ hasApiKey: boolean; ready: boolean }> }>(
      `return await window.__CORVANE__.invoke("get_ai_models", {});`,
    );
    expect(state.models[0]).toMatchObject({ hasApiKey: true, ready: true });
    expect(await run.evaluate(`return await window.__CORVANE__.invoke("test_ai_model", {modelId: "agent"});`)).toBe("Agent model is ready.");
    expect(stand.seen.at(-1)).toEqual({ method: "POST", path: "/v1/chat/completions", authorization: `Bearer ${key}` });
    await run.stop();
    runs.pop();

    const settings = JSON.parse(readFileSync(join(home, "corvane", "settings.json"), "utf8"));
    expect(settings.aiModels[0]).toMatchObject({ kind: "custom-openai", model: "stand-in-large" });
    expect(settings.language).toBe("de");
    // The record holds the page's whole traffic, and the key is in none of it.
    const recorded = readFileSync(record, "utf8");
    expect(recorded).toContain('"hasApiKey":true');
    expect(recorded).toContain("Agent model is ready.");
    expect(recorded.includes(key)).toBe(false);
    // No file of the run holds the key (the home, its desktop directories, the keyring's own
    // directory): it lives in the Secret Service only.
    const found = filesHolding(home, [key]);
    expect(found.read).toBeGreaterThan(3);
    expect(found.holding).toEqual([]);
  });

  it("refreshes the cloud catalog when the window gets the focus back", async () => {
    const cloud = await cloudService();
    servers.push(cloud);
    const home = makeHome();
    homes.push(home);
    // A signed-in account as an earlier version stored it, with its tokens in the document.
    const corvaneHome = join(home, "corvane");
    mkdirSync(corvaneHome, { recursive: true, mode: 0o700 });
    const tokens = {
      deviceId: "device-1", accessToken: "access-token", accessTokenExpiresAt: "2099-01-01T00:00:00Z",
      refreshToken: "refresh-token", refreshTokenExpiresAt: "2099-01-01T00:00:00Z",
    };
    writeFileSync(join(corvaneHome, "auth.json"), JSON.stringify({ deviceId: "device-1", tokens, pending: null }), { mode: 0o600 });
    const run = await startApp({ home, keyring: true, env: { LANGUAGE: "en", CORVANE_TEST_CLOUD_URL: cloud.origin } });
    runs.push(run);
    const catalogs = () => cloud.seen.filter((s) => s.path === "/api/desktop/models").length;
    // The first load refreshes once; bare Xvfb gives the window no focus of its own.
    await run.waitFor(`return document.querySelector(".composer-model-copy")?.textContent === "Cloud Chat";`);
    expect(cloud.seen[0].authorization).toBe("Bearer access-token");
    const before = catalogs();

    const other = spawn("xmessage", ["-name", "elsewhere", "elsewhere"], { env: { ...process.env, DISPLAY: run.display }, stdio: "ignore" });
    children.push(other);
    const otherWindow = await until("the other window", () => {
      try {
        return run.xdotool("search", "--onlyvisible", "--name", "^elsewhere$").split("\n")[0];
      } catch {
        return "";
      }
    });
    run.focusWindow();
    run.xdotool("windowfocus", "--sync", otherWindow);
    run.focusWindow();
    await run.waitFor(`return true;`);
    await until("the catalog fetched again", () => catalogs() > before);
    expect(catalogs()).toBeGreaterThan(before);
    // Quiet: whatever the line shows (the launch capture of an empty clipboard), it is no catalog failure.
    expect(await run.evaluate(`return document.querySelector(".inline-message")?.textContent ?? "";`)).not.toMatch(/Cloud/);
  });

  it("keeps the whole settings panel inside a 600 × 440 window in every language", async () => {
    const home = makeHome();
    homes.push(home);
    const run = await startApp({ home, keyring: true, env: { LANGUAGE: "en" } });
    runs.push(run);
    await run.waitFor(inPage(`return q(".model-setup-notice") !== null;`));
    await run.evaluate(inPage(`q(".model-setup-notice button.secondary").click(); return null;`));
    await run.waitFor(inPage(`return q("aside.preferences") !== null;`));
    await run.resizePage(600, 440);

    for (const [code, lang] of [["en", "en"], ["zh", "zh-CN"], ["de", "de-DE"], ["fr", "fr-FR"], ["es", "es-ES"], ["pt", "pt-BR"]]) {
      await run.evaluate(inPage(`setValue(q('aside.preferences select:has(option[value="de"])'), ${JSON.stringify(code)}); return null;`));
      await run.waitFor(`return document.documentElement.lang === ${JSON.stringify(lang)};`);
      const fit = await run.evaluate<{ box: number[]; sideways: number; outside: string[] }>(
        inPage(`
          const panel = q("aside.preferences");
          panel.querySelectorAll("details").forEach((details) => (details.open = true));
          const box = panel.getBoundingClientRect();
          const outside = [...panel.querySelectorAll("*")]
            .filter((element) => {
              const rect = element.getBoundingClientRect();
              return rect.width > 0 && (rect.left < box.left - 0.5 || rect.right > box.right + 0.5);
            })
            .map((element) => element.tagName + "." + element.className + ": " + (element.textContent ?? "").slice(0, 30));
          return { box: [box.left, box.top, box.right, box.bottom], sideways: panel.scrollWidth - panel.clientWidth, outside };`),
      );
      const [left, top, right, bottom] = fit.box;
      expect([left >= 0, top >= 0, right <= 600, bottom <= 440], `${code}: ${fit.box}`).toEqual([true, true, true, true]);
      expect(fit.sideways, code).toBe(0);
      expect(fit.outside, code).toEqual([]);
    }
  });
});

// The task in the real app under Xvfb: a copied text becomes a task and an instruction typed with
// real keys goes to the core's agent; and the import dialog's Escape rule in WebKit with real keys.
// The streamed answer and the listed changes are checked against the fake core (tests/unit), since
// the outcome here depends on the agent runtime and model resolution the build carries.
import { afterEach, describe, expect, it } from "vitest";
import { appAvailable, removeHome, skipReason, startApp, type AppRun } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const runs: AppRun[] = [];
const homes: string[] = [];
afterEach(async () => {
  for (const run of runs.splice(0)) await run.stop();
  for (const home of homes.splice(0)) removeHome(home);
});

const agentModel = {
  id: "agent", name: "Agent model", description: "Plans the task, uses tools, and decides when a specialist model helps.",
  capability: "agent", kind: "custom-openai", baseUrl: "http://127.0.0.1:9/v1", model: "stand-in", apiKey: "sk-test-key",
};

const text = (selector: string) => `const node = document.querySelector(${JSON.stringify(selector)});
  return node ? node.textContent : "";`;

describe.skipIf(!appAvailable)("the task in the real app", () => {
  it("turns copied text into a task and sends an instruction typed with real keys to the agent", async () => {
    const run = await startApp({ keyring: true, env: { LANGUAGE: "en" } });
    runs.push(run);
    homes.push(run.home);
    await run.waitFor(`return document.querySelector("main.shell") !== null;`);
    const saved = await run.evaluate<{ ready: boolean }>(
      `return await window.__CORVANE__.invoke("save_ai_models", {input: {models: [${JSON.stringify(agentModel)}]}});`,
    );
    expect(saved.ready).toBe(true);
    await run.evaluate(`return await window.__CORVANE__.invoke("set_workspace_access", {enabled: true});`);
    // Loaded again, the page reads the saved model and the access it was given.
    await run.reload();
    await run.waitFor(`return document.querySelector(".source-sync") !== null && !document.querySelector(".source-sync").disabled
      && document.querySelector(".preferences-backdrop") === null && document.querySelector(".inline-message") !== null;`);
    run.copyText("Hello, Corvane!");
    await run.evaluate(`document.querySelector(".source-sync").click(); return null;`);
    await run.waitFor(`return document.querySelector(".source-copy strong")?.textContent === "Copied text"
      && !document.querySelector(".chat-composer textarea").disabled;`);
    expect(await run.evaluate(text(".paste-summary"))).toContain("1 item from clipboard");

    run.focusWindow();
    await run.evaluate(`document.querySelector(".chat-composer textarea").focus(); return null;`);
    run.xdotool("type", "--delay", "15", "Make it warmer");
    await run.waitFor(`return document.querySelector(".chat-composer textarea").value === "Make it warmer";`);
    run.xdotool("key", "Return");

    await run.waitFor(`return document.querySelector(".turn-request")?.textContent === "Make it warmer";`);
    expect(await run.evaluate(text(".chat-composer textarea"))).toBe("");
    expect(await run.evaluate(`return document.querySelector("main.shell").dataset.windowLayout;`)).toBe("working");
    // What the core's agent answers depends on its runtime and models; a refusal shows mapped, in
    // the turn and in the message line, and leaves the composer ready to send again.
    const turnState = `return document.querySelector(".conversation-turn").dataset.state;`;
    let state = await run.evaluate<string>(turnState);
    for (let wait = 0; state === "running" && wait < 50; wait++) {
      await new Promise((tick) => setTimeout(tick, 100));
      state = await run.evaluate<string>(turnState);
    }
    if (state === "failed") {
      const shown = await run.evaluate<string>(text(".turn-error p"));
      expect(shown).not.toBe("");
      expect(shown).not.toContain("Ostra Agent");
      expect(await run.evaluate(text(".inline-message"))).toBe(shown);
      expect(await run.evaluate(text(".turn-state"))).toBe("Needs attention");
      expect(await run.evaluate(`return document.querySelector(".composer-send").dataset.mode;`)).toBe("send");
    } else {
      expect(state).toBe("running");
      expect(await run.evaluate(`return document.querySelector(".composer-send").dataset.mode;`)).toBe("stop");
    }
  });

  it("keeps the import dialog open on Escape and makes it the cancel while cancelling is allowed", async () => {
    const run = await startApp({ env: { LANGUAGE: "en" } });
    runs.push(run);
    homes.push(run.home);
    await run.waitFor(`return document.querySelector("main.shell") !== null && document.querySelector('[role="alertdialog"]') === null
      && !document.querySelector(".chat-composer textarea").disabled;`);
    const deliver = (captureId: number, sequence: number, phase: string) =>
      run.evaluate(`window.__corvane_receive__("corvane://capture-progress", ${JSON.stringify(JSON.stringify({
        captureId, sequence, phase, discoveredFiles: 0, discoveredDirectories: 0, totalBytes: 0, totalFiles: null,
        completedFiles: 0, completedBytes: 0, currentPath: "", error: null,
      }))}); return null;`);
    const open = `return document.querySelector("dialog.capture-dialog").open;`;
    const cancelButton = text(".capture-dialog-actions button");
    run.focusWindow();

    await deliver(90, 1, "installing");
    await run.waitFor(open);
    run.xdotool("key", "Escape");
    run.xdotool("key", "Escape");
    await new Promise((settle) => setTimeout(settle, 300));
    expect(await run.evaluate(open)).toBe(true);
    expect(await run.evaluate(cancelButton)).toBe("Cancel import");

    await deliver(91, 1, "copying");
    await run.waitFor(`return !document.querySelector("dialog.capture-dialog").open;`);
    await run.waitFor(open);
    run.xdotool("key", "Escape");
    await run.waitFor(`return ${JSON.stringify("Cancelling…")} === (${`(() => { ${cancelButton} })()`});`);
    run.xdotool("key", "Escape");
    await new Promise((settle) => setTimeout(settle, 300));
    expect(await run.evaluate(open)).toBe(true);

    await deliver(91, 2, "cancelled");
    await run.waitFor(`return !document.querySelector("dialog.capture-dialog").open;`);
    expect(await run.evaluate(text(".inline-message"))).toBe("Import cancelled. Your previous task is unchanged.");
  });
});

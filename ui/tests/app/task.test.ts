// The task in the real app under Xvfb: a copied text becomes a task, an instruction runs the
// stand-in agent runtime, its answer streams in and the turn ends with its change listed; and the
// import dialog's Escape rule in WebKit with real key presses.
import { afterEach, describe, expect, it } from "vitest";
import { appAvailable, makeHome, removeHome, skipReason, startApp, type AppRun } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const runs: AppRun[] = [];
const homes: string[] = [];
afterEach(async () => {
  for (const run of runs.splice(0)) await run.stop();
  for (const home of homes.splice(0)) removeHome(home);
});

// The runtime's side of one turn: a session prepared while the user types, then the instruction.
const scenario = [
  "#corvane-agent-scenario",
  { step: "until", type: "start" },
  { step: "emit", event: { type: "ready" } },
  { step: "until", type: "follow_up" },
  { step: "emit", event: { type: "activity", phase: "thinking" } },
  { step: "emit", event: { type: "tool_start", toolCallId: "c1", name: "edit_file", args: { path: "selection.txt" } } },
  { step: "write", path: "selection.txt", text: "Hello, dear Corvane!" },
  { step: "emit", event: { type: "tool_end", toolCallId: "c1", isError: false } },
  { step: "emit", event: { type: "text_delta", text: "I made the greeting " } },
  { step: "sleep", ms: 1500 },
  { step: "emit", event: { type: "text_delta", text: "**warmer**." } },
  { step: "emit", event: { type: "completed" } },
]
  .map((line) => (typeof line === "string" ? line : JSON.stringify(line)))
  .join("\n");

const agentModel = {
  id: "agent", name: "Agent model", description: "Plans the task, uses tools, and decides when a specialist model helps.",
  capability: "agent", kind: "custom-openai", baseUrl: "http://127.0.0.1:9/v1", model: "stand-in", apiKey: "sk-test-key",
};

const text = (selector: string) => `const node = document.querySelector(${JSON.stringify(selector)});
  return node ? node.textContent : "";`;

describe.skipIf(!appAvailable)("the task in the real app", () => {
  it("turns copied text into a task, runs an instruction and lists the change", async () => {
    const home = makeHome();
    homes.push(home);
    const setup = await startApp({ home, keyring: true, env: { LANGUAGE: "en" } });
    runs.push(setup);
    await setup.waitFor(`return document.querySelector("main.shell") !== null;`);
    const saved = await setup.evaluate<{ ready: boolean }>(
      `return await window.__CORVANE__.invoke("save_ai_models", {input: {models: [${JSON.stringify(agentModel)}]}});`,
    );
    expect(saved.ready).toBe(true);
    await setup.evaluate(`return await window.__CORVANE__.invoke("set_workspace_access", {enabled: true});`);
    await setup.stop();
    runs.pop();

    // Started again, the page loads the saved model and the access it was given.
    const run = await startApp({ home, keyring: true, agentScenario: scenario, env: { LANGUAGE: "en" } });
    runs.push(run);
    await run.waitFor(`return document.querySelector(".source-sync") !== null && !document.querySelector(".source-sync").disabled
      && document.querySelector(".preferences-backdrop") === null;`);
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
    const partial = await run.waitFor<string>(`const node = document.querySelector(".agent-markdown");
      return node ? node.textContent : "";`);
    expect(partial).toBe("I made the greeting");
    expect(await run.evaluate(`return document.querySelector(".conversation-turn").dataset.state;`)).toBe("running");

    await run.waitFor(`return document.querySelector(".conversation-turn")?.dataset.state === "complete";`);
    expect(await run.evaluate(text(".agent-markdown"))).toBe("I made the greeting warmer.");
    expect(await run.evaluate(text(".agent-markdown strong"))).toBe("warmer");
    expect(await run.evaluate(text(".turn-activity-trigger"))).toBe("1 action");
    expect(await run.evaluate(`return [...document.querySelectorAll(".result-artifact")].map((a) => [
      a.querySelector("code").textContent, a.querySelector("[data-kind]").dataset.kind]);`)).toEqual([["selection.txt", "modified"]]);
    expect(await run.evaluate(`return document.querySelector("main.shell").dataset.windowLayout;`)).toBe("review");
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

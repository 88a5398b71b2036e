// The task in the real app under Xvfb: a copied text becomes a task, an instruction typed with real
// keys runs the stand-in runtime's live mode against a loopback provider, the answer streams into
// the conversation and the turn ends with its change listed; and the import dialog's Escape rule in
// WebKit with real keys.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { appAvailable, removeHome, skipReason, startApp, type AppRun } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const runs: AppRun[] = [];
const homes: string[] = [];
afterEach(async () => {
  for (const run of runs.splice(0)) await run.stop();
  for (const home of homes.splice(0)) removeHome(home);
});

// An OpenAI-compatible provider on loopback: it answers the queued replies in order and records
// each request's authorization and body.
interface Provider {
  origin: string;
  requests: { authorization: string | undefined; body: Record<string, unknown> }[];
  close(): Promise<void>;
}

async function startProvider(replies: unknown[]): Promise<Provider> {
  const requests: Provider["requests"] = [];
  const server: Server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk: Buffer) => (body += chunk.toString()));
    request.on("end", () => {
      requests.push({ authorization: request.headers.authorization, body: JSON.parse(body || "{}") });
      const reply = replies.shift();
      response.writeHead(reply ? 200 : 500, { "Content-Type": "application/json" });
      response.end(JSON.stringify(reply ?? { error: { message: "unscripted" } }));
    });
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", ready));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

const toolCall = (id: string, name: string, args: Record<string, string>) => ({
  choices: [{ index: 0, message: { role: "assistant", content: null, tool_calls: [
    { id, type: "function", function: { name, arguments: JSON.stringify(args) } },
  ] } }],
});
const answer = (content: string) => ({ choices: [{ index: 0, message: { role: "assistant", content } }] });

const providers: Provider[] = [];
afterEach(async () => {
  for (const provider of providers.splice(0)) await provider.close();
});

const text = (selector: string) => `const node = document.querySelector(${JSON.stringify(selector)});
  return node ? node.textContent : "";`;

describe.skipIf(!appAvailable)("the task in the real app", () => {
  it("turns copied text into a task, streams the agent's answer and lists its change", async () => {
    const provider = await startProvider([
      toolCall("c1", "read_file", { path: "selection.txt" }),
      toolCall("c2", "write_file", { path: "selection.txt", content: "Hello, dear Corvane!" }),
      answer("I made the greeting **warmer**."),
    ]);
    providers.push(provider);
    const agentModel = {
      id: "agent", name: "Agent model", description: "Plans the task, uses tools, and decides when a specialist model helps.",
      capability: "agent", kind: "custom-openai", baseUrl: `${provider.origin}/v1`, model: "stand-in", apiKey: "sk-test-key",
    };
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

    // The answer arrives in the turn as rendered Markdown and the turn ends complete with its change.
    await run.waitFor(`return document.querySelector(".conversation-turn")?.dataset.state !== "running";`);
    expect(await run.evaluate(`return document.querySelector(".conversation-turn").dataset.state;`)).toBe("complete");
    expect(await run.evaluate(text(".turn-response .agent-markdown"))).toContain("I made the greeting warmer.");
    expect(await run.evaluate(text(".turn-response .agent-markdown strong"))).toBe("warmer");
    expect(await run.evaluate(text(".turn-results .result-list"))).toContain("selection.txt");
    expect(await run.evaluate(`return document.querySelector(".composer-send").dataset.mode;`)).toBe("send");
    expect(await run.evaluate(`return document.querySelector("main.shell").dataset.windowLayout;`)).toBe("review");

    // The instruction and the key reached the provider; the key never entered the page's record.
    expect(provider.requests).toHaveLength(3);
    expect(provider.requests[0].authorization).toBe("Bearer sk-test-key");
    expect(JSON.stringify(provider.requests[0].body)).toContain("Make it warmer");
    const page = await run.evaluate<string>(`return document.documentElement.outerHTML;`);
    expect(page).not.toContain("sk-test-key");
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

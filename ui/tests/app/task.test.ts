// The task in the real app under Xvfb: a copied text becomes a task, an instruction typed with real
// keys runs the stand-in runtime's live mode against a loopback provider of each protocol, the
// answer streams into the conversation and the turn ends with its change listed; and the import
// dialog's Escape rule in WebKit with real keys.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { appAvailable, endedAfterEachTest, readyForTurn, skipReason, startApp } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();

// A provider on loopback speaking one of the three protocols: it streams the queued answers in
// order as server-sent events (tool arguments cut into pieces) and records each request's key
// header and body.
type Kind = "custom-openai" | "anthropic" | "gemini";
interface Call { id: string; name: string; args: Record<string, string> }
interface Answer { text?: string[]; call?: Call }

interface Provider {
  origin: string;
  requests: { key: string | undefined; path: string; body: Record<string, unknown> }[];
  close(): Promise<void>;
}

const sse = (data: unknown, event?: string) => `${event ? `event: ${event}\n` : ""}data: ${JSON.stringify(data)}\n\n`;

function thirds(text: string): string[] {
  const third = Math.floor(text.length / 3);
  return [text.slice(0, third), text.slice(third, 2 * third), text.slice(2 * third)];
}

function stream(kind: Kind, answer: Answer): string {
  const pieces = answer.text ?? [];
  const call = answer.call;
  if (kind === "anthropic") {
    const events = [sse({ type: "message_start", message: { role: "assistant", content: [] } }, "message_start")];
    let index = 0;
    if (pieces.length > 0) {
      events.push(sse({ type: "content_block_start", index, content_block: { type: "text", text: "" } }, "content_block_start"));
      for (const text of pieces) events.push(sse({ type: "content_block_delta", index, delta: { type: "text_delta", text } }, "content_block_delta"));
      index += 1;
    }
    if (call) {
      events.push(sse({ type: "content_block_start", index, content_block: { type: "tool_use", id: call.id, name: call.name, input: {} } }, "content_block_start"));
      for (const partial_json of thirds(JSON.stringify(call.args)))
        events.push(sse({ type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json } }, "content_block_delta"));
    }
    events.push(sse({ type: "message_delta", delta: { stop_reason: call ? "tool_use" : "end_turn" } }, "message_delta"));
    events.push(sse({ type: "message_stop" }, "message_stop"));
    return events.join("");
  }
  if (kind === "gemini") {
    const candidate = (parts: unknown[], finishReason?: string) => sse({ candidates: [{ content: { role: "model", parts }, finishReason }] });
    const events = pieces.map((text) => candidate([{ text }]));
    if (call) events.push(candidate([{ functionCall: { name: call.name, args: call.args } }]));
    events.push(candidate([], "STOP"));
    return events.join("");
  }
  const chunk = (delta: unknown, finish_reason: string | null = null) => sse({ choices: [{ index: 0, delta, finish_reason }] });
  const events = pieces.map((content) => chunk({ content }));
  if (call) {
    events.push(chunk({ tool_calls: [{ index: 0, id: call.id, type: "function", function: { name: call.name, arguments: "" } }] }));
    for (const piece of thirds(JSON.stringify(call.args))) events.push(chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] }));
  }
  events.push(chunk({}, call ? "tool_calls" : "stop"));
  return events.join("") + "data: [DONE]\n\n";
}

async function startProvider(kind: Kind, answers: Answer[]): Promise<Provider> {
  const requests: Provider["requests"] = [];
  const server: Server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk: Buffer) => (body += chunk.toString()));
    request.on("end", () => {
      const key = kind === "anthropic" ? request.headers["x-api-key"] : kind === "gemini" ? request.headers["x-goog-api-key"] : request.headers.authorization;
      requests.push({ key: typeof key === "string" ? key : undefined, path: request.url ?? "", body: JSON.parse(body || "{}") });
      const answer = answers.shift();
      if (!answer) {
        response.writeHead(500, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ error: { message: "unscripted" } }));
        return;
      }
      // Written in small pieces, so events and lines arrive cut.
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      const text = stream(kind, answer);
      for (let at = 0; at < text.length; at += 11) response.write(text.slice(at, at + 11));
      response.end();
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

const kinds: { kind: Kind; basePath: string; path: string; key: string }[] = [
  { kind: "custom-openai", basePath: "/v1", path: "/v1/chat/completions", key: "Bearer sk-test-key" },
  { kind: "anthropic", basePath: "/v1", path: "/v1/messages", key: "sk-test-key" },
  { kind: "gemini", basePath: "/v1beta", path: "/v1beta/models/stand-in:streamGenerateContent?alt=sse", key: "sk-test-key" },
];

const providers: Provider[] = [];
afterEach(async () => {
  for (const provider of providers.splice(0)) await provider.close();
});

const text = (selector: string) => `const node = document.querySelector(${JSON.stringify(selector)});
  return node ? node.textContent : "";`;

describe.skipIf(!appAvailable)("the task in the real app", () => {
  it.each(kinds)("turns copied text into a task, streams the $kind agent's answer and lists its change", async ({ kind, basePath, path, key }) => {
    const provider = await startProvider(kind, [
      { call: { id: "c1", name: "read_file", args: { path: "selection.txt" } } },
      { call: { id: "c2", name: "write_file", args: { path: "selection.txt", content: "Hello, dear Corvane!" } } },
      { text: ["I made the ", "greeting **war", "mer**."] },
    ]);
    providers.push(provider);
    const agentModel = {
      id: "agent", name: "Agent model", description: "Plans the task, uses tools, and decides when a specialist model helps.",
      capability: "agent", kind, baseUrl: `${provider.origin}${basePath}`, model: "stand-in", apiKey: "sk-test-key",
    };
    const run = await startApp({ keyring: true, env: { LANGUAGE: "en" } });
    runs.push(run);
    homes.push(run.home);
    await run.waitFor(`return document.querySelector("main.shell") !== null;`);
    expect((await readyForTurn(run, agentModel)).ready).toBe(true);
    await run.waitFor(`return document.querySelector(".inline-message") !== null;`);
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
    for (const request of provider.requests) {
      expect(request.key).toBe(key);
      expect(request.path).toBe(path);
    }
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
    // The keys the page receives, recorded before anything else handles them: a key pressed later
    // arriving tells that the page has handled the ones before it.
    await run.evaluate(`window.keysSeen = []; addEventListener("keydown", (e) => keysSeen.push(e.key), true); return null;`);
    const handledThePresses = async () => {
      await run.evaluate(`keysSeen.length = 0; return null;`);
      run.xdotool("key", "shift");
      await run.waitFor(`return keysSeen.includes("Shift");`);
    };
    run.focusWindow();

    await deliver(90, 1, "installing");
    await run.waitFor(open);
    run.xdotool("key", "Escape");
    run.xdotool("key", "Escape");
    await handledThePresses();
    // Open, or opened again if the engine closed it.
    await run.waitFor(open);
    expect(await run.evaluate(cancelButton)).toBe("Cancel import");

    await deliver(91, 1, "copying");
    await run.waitFor(`return !document.querySelector("dialog.capture-dialog").open;`);
    await run.waitFor(open);
    run.xdotool("key", "Escape");
    await run.waitFor(`return ${JSON.stringify("Cancelling…")} === (${`(() => { ${cancelButton} })()`});`);
    run.xdotool("key", "Escape");
    await handledThePresses();
    await run.waitFor(open);

    await deliver(91, 2, "cancelled");
    await run.waitFor(`return !document.querySelector("dialog.capture-dialog").open;`);
    expect(await run.evaluate(text(".inline-message"))).toBe("Import cancelled. Your previous task is unchanged.");
  });
});

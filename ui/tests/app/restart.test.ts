// What a user relies on across runs, checked on the real app quit and started again on the same
// home and keyring: a model key saved in the settings, a cloud sign-in (one begun before the
// restart completes after it), the undo journal's key (an application journaled by the app is
// undone by the driver on the same home and keyring), legacy secrets moved into the keyring, and a
// result left on the clipboard that outlives Quit where a clipboard manager runs.
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  appAvailable, clipboardManagerBinary, endedAfterEachTest, headlessBinary, invoke, makeHome, runWithKeyring,
  scenarioRuntime, scenarioTurn, skipReason, startApp, type AppRun,
} from "../support/app";
import { filesHolding, provider, serve } from "../support/loopback";

if (!appAvailable) console.warn(skipReason);

const { runs, homes, servers, children } = endedAfterEachTest();

async function start(home: string, env: Record<string, string> = {}, args: string[] = []): Promise<AppRun> {
  const run = await startApp({ home, env: { LANGUAGE: "en", ...env }, args });
  runs.push(run);
  await run.waitFor(`return document.querySelector("main.shell") !== null;`);
  return run;
}

// A secret item of the home's keyring as secret-tool reads it (the bytes; empty when missing).
function keyringItem(home: string, service: string, account: string): Buffer {
  const corvaneHome = realpathSync(join(home, "corvane"));
  const found = runWithKeyring(home, ["secret-tool", "lookup", "service", service, "account", account, "home", corvaneHome]);
  return found.status === 0 ? found.stdout : Buffer.alloc(0);
}

function newHome(): string {
  const home = makeHome();
  homes.push(home);
  mkdirSync(join(home, "corvane"), { recursive: true, mode: 0o700 });
  return home;
}

function expectInNoFile(home: string, secrets: string[]) {
  const found = filesHolding(home, secrets);
  expect(found.read).toBeGreaterThan(3);
  expect(found.holding).toEqual([]);
}

describe.skipIf(!appAvailable)("the real app across a quit and a restart", () => {
  it("keeps a model key saved in its settings in the desktop keyring", async () => {
    const stand = await provider();
    servers.push(stand);
    const key = `sk-restart-${randomBytes(8).toString("hex")}`;
    const home = newHome();
    const model = {
      id: "agent", name: "Agent model", description: "", capability: "agent", kind: "custom-openai",
      baseUrl: `${stand.origin}/v1`, model: "stand-in-large", apiKey: key,
    };

    const first = await start(home);
    expect((await invoke<{ ready: boolean }>(first, "save_ai_models", { input: { models: [model] } })).ready).toBe(true);
    expect(await first.quit()).toBe(0);

    const second = await start(home);
    const state = await invoke<{ ready: boolean; models: Array<{ hasApiKey: boolean; ready: boolean }> }>(second, "get_ai_models");
    expect(state.ready).toBe(true);
    expect(state.models.map((m) => [m.hasApiKey, m.ready])).toEqual([[true, true]]);
    await invoke(second, "test_ai_model", { modelId: "agent" });
    expect(stand.seen.at(-1)).toEqual({ method: "POST", path: "/v1/chat/completions", authorization: `Bearer ${key}` });
    expect(await second.quit()).toBe(0);

    expect(keyringItem(home, "corvane-model-key", "agent").toString()).toBe(key);
    expectInNoFile(home, [key]);
  });

  it("keeps a cloud sign-in, and completes one that was begun before the restart", async () => {
    let origin = "";
    let requested: { state: string; codeChallenge: string; deviceId: string } | undefined;
    const access = `access-${randomBytes(8).toString("hex")}`;
    const refresh = `refresh-${randomBytes(8).toString("hex")}`;
    const verifiers: string[] = [];
    const cloud = await serve((request, body) => {
      if (request.method === "POST" && request.url === "/api/desktop/auth/requests") {
        requested = JSON.parse(body);
        return [200, { code: 0, message: "ok", data: { requestId: "request-1", authorizeUrl: `${origin}/desktop/authorize?request=1` } }];
      }
      if (request.method === "POST" && request.url === "/api/desktop/auth/exchange") {
        const exchange = JSON.parse(body);
        verifiers.push(exchange.verifier);
        // The verifier kept across the restart must be the one whose challenge the request carried.
        const challenge = createHash("sha256").update(exchange.verifier).digest("base64url");
        if (exchange.requestId !== "request-1" || exchange.code !== "code-1" || challenge !== requested?.codeChallenge) {
          return [400, { code: 40, message: "The exchange did not match its request", data: null }];
        }
        return [200, { code: 0, message: "ok", data: {
          deviceId: requested.deviceId, accessToken: access, accessTokenExpiresAt: "2099-01-01T00:00:00Z",
          refreshToken: refresh, refreshTokenExpiresAt: "2099-01-01T00:00:00Z",
        } }];
      }
      if (request.method === "GET" && request.url === "/api/desktop/models") {
        if (request.headers.authorization !== `Bearer ${access}`) return [401, { code: 401, message: "expired", data: null }];
        return [200, { code: 0, message: "ok", data: {
          models: [{ id: "cloud-chat", name: "Cloud Chat", provider: "Acme", capability: "chat", recommended: true }],
          preferences: { chatModelId: "cloud-chat", imageModelId: "" }, credits: 5, updatedAt: "2026-01-01T00:00:00Z",
        } }];
      }
      return [404, { code: 1, message: "not found", data: null }];
    });
    servers.push(cloud);
    origin = cloud.origin;
    const env = { CORVANE_TEST_CLOUD_URL: cloud.origin };
    const home = newHome();

    const first = await start(home, env);
    expect(await invoke<string>(first, "begin_login")).toBe(`${cloud.origin}/desktop/authorize?request=1`);
    expect(await first.quit()).toBe(0);
    // The sign-in under way is in the document, its verifier only in the keyring.
    const pending = JSON.parse(readFileSync(join(home, "corvane", "auth.json"), "utf8")).pending;
    expect(pending).toEqual({ requestId: "request-1", state: requested!.state });

    const second = await start(home, env);
    const callback = `corvane://auth/callback?state=${encodeURIComponent(requested!.state)}&code=code-1&request_id=request-1`;
    expect(await invoke(second, "complete_login", { callbackUrl: callback })).toBeNull();
    expect(await invoke(second, "auth_status")).toBe(true);
    expect(await second.quit()).toBe(0);

    const third = await start(home, env);
    expect(await invoke(third, "auth_status")).toBe(true);
    const catalog = await invoke<{ models: Array<{ id: string }> }>(third, "get_cloud_models");
    expect(catalog.models.map((m) => m.id)).toEqual(["cloud-chat"]);
    expect(cloud.seen.at(-1)?.authorization).toBe(`Bearer ${access}`);
    expect(await third.quit()).toBe(0);

    expect(verifiers).toHaveLength(1);
    expect(keyringItem(home, "corvane-cloud-account", "refreshToken").toString()).toBe(refresh);
    expectInNoFile(home, [access, refresh, verifiers[0]]);
  });

  it("journals an application with the keyring's undo key, which the driver on the same home can undo", async () => {
    const home = newHome();
    const source = join(home, "source");
    mkdirSync(source);
    const before = "The quick brown fox jumps.\n";
    const after = "The quick red fox jumps.\n";
    writeFileSync(join(source, "notes.txt"), before);
    const resources = scenarioRuntime(home, [{ step: "write", path: "notes.txt", text: after }]);
    const run = await start(home, {}, ["--resource-dir", resources]);
    await scenarioTurn(run, { source: { paths: [source] }, instruction: "Make the fox red" });
    const applied = await invoke<{ status: string; undoGroupId: string }>(run, "apply_agent_changes", { paths: ["notes.txt"] });
    expect(applied.status).toBe("Applied");
    expect(readFileSync(join(source, "notes.txt"), "utf8")).toBe(after);
    expect(await run.quit()).toBe(0);

    const undo = runWithKeyring(home, [headlessBinary, "--credentials=secret", "--home", join(home, "corvane")],
      `${JSON.stringify({ id: 1, harness: "journal_undo", group: applied.undoGroupId })}\n`);
    const answer = undo.stdout.toString().split("\n").filter(Boolean).map((line) => JSON.parse(line)).find((a) => a.id === 1);
    expect(answer, undo.stderr).toMatchObject({ ok: true });
    expect(readFileSync(join(source, "notes.txt"), "utf8")).toBe(before);
  });

  it("moves a legacy undo key and clear tokens into the keyring, where they stay", async () => {
    const home = newHome();
    const corvaneHome = join(home, "corvane");
    const undoKey = randomBytes(32);
    writeFileSync(join(corvaneHome, "undo.key"), undoKey, { mode: 0o600 });
    const tokens = {
      deviceId: "device-1", accessToken: "legacy-access-token", accessTokenExpiresAt: "2099-01-01T00:00:00Z",
      refreshToken: "legacy-refresh-token", refreshTokenExpiresAt: "2099-01-01T00:00:00Z",
    };
    writeFileSync(join(corvaneHome, "auth.json"), JSON.stringify({ deviceId: "device-1", tokens, pending: null }), { mode: 0o600 });

    for (const round of [1, 2]) {
      const run = await start(home);
      expect(await invoke(run, "auth_status"), `round ${round}`).toBe(true);
      expect(await run.quit()).toBe(0);
      expect(existsSync(join(corvaneHome, "undo.key"))).toBe(false);
      expect(keyringItem(home, "corvane-undo-key", "undo").equals(undoKey), `round ${round}`).toBe(true);
      expect(keyringItem(home, "corvane-cloud-account", "accessToken").toString()).toBe("legacy-access-token");
      expect(keyringItem(home, "corvane-cloud-account", "refreshToken").toString()).toBe("legacy-refresh-token");
      const stored = readFileSync(join(corvaneHome, "auth.json"), "utf8");
      expect(stored.includes("legacy-access-token") || stored.includes("legacy-refresh-token")).toBe(false);
      expect(JSON.parse(stored).tokens.deviceId).toBe("device-1");
    }
  });

  it("hands a result left on the clipboard to the clipboard manager when the user quits", async () => {
    const home = newHome();
    const resources = scenarioRuntime(home, [{ step: "write", path: "selection.txt", text: "See you tomorrow" }]);
    const run = await start(home, {}, ["--resource-dir", resources]);
    const manager = spawn(clipboardManagerBinary, [], { env: { ...process.env, DISPLAY: run.display }, stdio: ["ignore", "pipe", "inherit"] });
    children.push(manager);
    await new Promise<void>((ready, fail) => {
      manager.stdout!.on("data", (chunk: Buffer) => chunk.toString().includes("ready") && ready());
      manager.on("exit", (code) => fail(new Error(`the clipboard manager exited with ${code}`)));
      manager.on("error", fail);
    });
    await scenarioTurn(run, { source: { clipboard: "See you tomorow" }, instruction: "Fix the spelling" });
    expect(await invoke(run, "copy_agent_result")).toBeNull();
    const display = run.display;
    expect(await run.quit()).toBe(0);

    const pasted = execFileSync("xclip", ["-selection", "clipboard", "-o"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
    expect(pasted).toBe("See you tomorrow");
  });
});

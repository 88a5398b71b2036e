// The installed app: the build's install rules make a dedicated application directory, and the app
// started from it, in a working directory of its own, loads its page and runs the agent runtime
// from the installed resource directory.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  appAvailable, appBinary, endedAfterEachTest, makeHome, scenarioRuntime, skipReason, standInAgentModel, startApp,
  typeInstruction,
} from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();
const buildDir = dirname(appBinary);

const invoke = <T>(run: Awaited<ReturnType<typeof startApp>>, command: string, args: unknown = {}) =>
  run.evaluate<T>(`return await window.__CORVANE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)});`);

describe.skipIf(!appAvailable)("the installed app", () => {
  it("starts from its application directory in another working directory and runs the agent runtime there", async () => {
    const root = makeHome();
    homes.push(root);
    const appDir = join(root, "opt", "corvane");
    execFileSync("cmake", ["--install", buildDir, "--prefix", appDir, "--component", "app"], { stdio: "ignore" });

    for (const file of ["corvane", "corvane-headless", "corvane-agent"])
      expect(statSync(join(appDir, file)).mode & 0o111).not.toBe(0);
    expect(existsSync(join(appDir, "resources", "agent-runtime", "index.js"))).toBe(true);
    expect(existsSync(join(appDir, "share", "applications", "corvane.desktop"))).toBe(true);
    const cache = readFileSync(join(buildDir, "CMakeCache.txt"), "utf8");
    const version = /^CORVANE_VERSION:STRING=(.*)$/m.exec(cache)![1];
    expect(JSON.parse(readFileSync(join(appDir, ".corvane-install"), "utf8"))).toEqual({ version });

    // The runtime found at the installed location plays a scenario: it writes the selection.
    scenarioRuntime(appDir, [{ step: "write", path: "selection.txt", text: "Installed and running" }]);
    const elsewhere = join(root, "elsewhere");
    mkdirSync(elsewhere);
    const run = await startApp({ home: join(root, "home"), binary: join(appDir, "corvane"), cwd: elsewhere, env: { LANGUAGE: "en" } });
    runs.push(run);
    await run.waitFor(`return document.querySelector("main.shell") !== null;`);
    await invoke(run, "save_ai_models", { input: { models: [standInAgentModel] } });
    await invoke(run, "set_workspace_access", { enabled: true });
    await run.reload();
    await run.waitFor(`return document.querySelector("main.shell") !== null && document.querySelector(".preferences-backdrop") === null;`);
    run.copyText("Installed, not running");
    await invoke(run, "capture_clipboard");
    await run.waitFor(`return !document.querySelector(".chat-composer textarea")?.disabled && document.querySelector(".source-copy") !== null;`);
    await typeInstruction(run, "Say it runs");
    await run.evaluate(`document.querySelector(".composer-send").click(); return null;`);
    await run.waitFor(`return document.querySelectorAll(".result-artifact").length === 1;`);
    expect(await run.evaluate(`return document.querySelector(".conversation-turn").dataset.state;`)).toBe("complete");
  });
});

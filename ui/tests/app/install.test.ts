// The installed app: the build's install rules make a dedicated application directory, and the app
// started from it, in a working directory of its own, loads its page and runs the agent runtime
// from the installed resource directory.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  appAvailable, appBinary, endedAfterEachTest, makeHome, scenarioRuntime, scenarioTurn, skipReason, startApp,
} from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();
const buildDir = dirname(appBinary);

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
    await scenarioTurn(run, { source: { clipboard: "Installed, not running" }, instruction: "Say it runs" });
    expect(await run.evaluate(`return document.querySelector(".conversation-turn").dataset.state;`)).toBe("complete");
  });
});

// The installed app: the build's install rules make a dedicated application directory, and the app
// started from it, in a working directory of its own, loads its page and runs the agent runtime
// from the installed resource directory. scripts/install with the product build registers it for a
// user, and --remove with the commands it prints leaves nothing of Corvane in that user's home.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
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

const sourceDir = resolve(__dirname, "../../..");
const productDir = process.env.CORVANE_PRODUCT_DIR ?? join(sourceDir, "build");
const productAvailable = existsSync(join(productDir, "corvane"));
if (!productAvailable) console.warn(`install and removal checks skipped: no product build in ${productDir} (scripts/build makes it)`);

/** Every file and directory under `root` whose name or content mentions Corvane. */
function mentionsOfCorvane(root: string): string[] {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (/corvane/i.test(entry.name)) found.push(path);
      else if (entry.isDirectory()) walk(path);
      else if (entry.isFile() && /corvane/i.test(readFileSync(path, "latin1"))) found.push(path);
    }
  };
  walk(root);
  return found;
}

describe.skipIf(!productAvailable)("scripts/install", () => {
  it("installs for a user, and --remove with the commands it prints leaves nothing of Corvane in the home", async () => {
    const root = makeHome();
    homes.push(root);
    const home = join(root, "home");
    const runtime = join(root, "runtime");
    mkdirSync(home);
    mkdirSync(runtime, { mode: 0o700 });
    // A user without a desktop session: no session bus, so scripts/private-keyring makes its fallback.
    // npm, when the build makes the page again, keeps its cache and logs outside the home.
    const env: Record<string, string> = {
      ...(process.env as Record<string, string>), HOME: home, XDG_RUNTIME_DIR: runtime, BUILD_DIR: productDir,
      npm_config_cache: join(root, "npm"),
    };
    for (const name of ["DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "CORVANE_HOME", "CORVANE_PRIVATE_KEYRING"])
      delete env[name];
    // Without blocking the test's own process: the install may build the product first.
    const run = (argv: string[], input = "") =>
      new Promise<{ status: number | null; stdout: string; stderr: string }>((done, fail) => {
        const child = spawn(argv[0], argv.slice(1), { cwd: sourceDir, env, stdio: ["pipe", "pipe", "pipe"] });
        let stdout = "";
        let stderr = "";
        child.stdout.on("data", (chunk: Buffer) => (stdout += chunk.toString()));
        child.stderr.on("data", (chunk: Buffer) => (stderr += chunk.toString()));
        child.on("error", fail);
        child.on("close", (status) => done({ status, stdout, stderr }));
        // A program that reads no input may be gone before its input is closed; its status tells.
        child.stdin.on("error", () => {});
        child.stdin.end(input);
      });
    const handler = async () => (await run(["xdg-mime", "query", "default", "x-scheme-handler/corvane"])).stdout.trim();
    const keyring = (argv: string[], input = "") => run([join(sourceDir, "scripts", "private-keyring"), ...argv], input);
    const storedSecrets = () => keyring(["secret-tool", "search", "--all", "xdg:schema", "app.corvane.Credential"]);

    const installed = await run([join(sourceDir, "scripts", "install")]);
    expect(installed.status, installed.stderr).toBe(0);
    const appDir = join(home, ".local", "opt", "corvane");
    expect(existsSync(join(appDir, ".corvane-install"))).toBe(true);
    expect(existsSync(join(home, ".local", "share", "applications", "corvane.desktop"))).toBe(true);
    expect(await handler()).toBe("corvane.desktop");

    // The installed driver keeps a provider key (and the undo key) in the fallback keyring.
    const model = { id: "agent", name: "Agent model", description: "", capability: "agent", kind: "custom-openai",
      baseUrl: "http://127.0.0.1:9/v1", model: "stand-in", apiKey: "sk-install-test" };
    const saved = await keyring([join(appDir, "corvane-headless"), "--credentials", "secret"],
      `${JSON.stringify({ id: 1, cmd: "save_ai_models", args: { input: { models: [model] } } })}\n`);
    expect(saved.stdout, saved.stderr).toContain('"hasApiKey":true');
    expect(existsSync(join(home, ".corvane"))).toBe(true);
    expect(existsSync(join(home, ".local", "share", "corvane-keyring", "password"))).toBe(true);
    expect((await storedSecrets()).stdout).toContain("corvane-model-key");

    const removed = await run([join(sourceDir, "scripts", "install"), "--remove"]);
    expect(removed.status, removed.stderr).toBe(0);
    expect(existsSync(appDir)).toBe(false);
    expect(await handler()).toBe("");
    // What it leaves is named with a command for each; the keyring's command reaches its Secret Service.
    const commands = removed.stdout.split("\n").filter((line) => line.startsWith("    ")).map((line) => line.trim());
    expect(commands).toEqual([
      `rm -rf ${join(home, ".corvane")}`,
      "secret-tool clear xdg:schema app.corvane.Credential",
      `rm -rf ${join(home, ".local", "share", "corvane-keyring")}`,
    ]);
    expect(mentionsOfCorvane(home).sort()).toEqual([join(home, ".corvane"), join(home, ".local", "share", "corvane-keyring")]);
    for (const command of commands) {
      const done = await (command.startsWith("secret-tool") ? keyring(["bash", "-c", command]) : run(["bash", "-c", command]));
      expect(done.status, `${command}: ${done.stderr}`).toBe(0);
      if (command.startsWith("secret-tool")) expect((await storedSecrets()).stdout).toBe("");
    }
    expect(mentionsOfCorvane(home)).toEqual([]);
    expect(await handler()).toBe("");
  }, 1_800_000);
});

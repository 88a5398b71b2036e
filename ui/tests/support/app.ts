// Drives the real app under Xvfb through its test hook: `corvane --test-stdin` reads JSON lines
// {"id", "js"} and answers {"id", "ok", "value" | "error"}, evaluating each body in the page.
import { execFileSync, spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { afterEach } from "vitest";
import type { Loopback } from "./loopback";

export const appBinary = process.env.CORVANE_BIN ?? resolve(__dirname, "../../../build-test/corvane");
export const appAvailable = existsSync(appBinary);
/** The driver and the test clipboard manager, built beside the app. */
export const headlessBinary = join(dirname(appBinary), "corvane-headless");
export const clipboardManagerBinary = join(dirname(appBinary), "corvane-test-clipboard-manager");
const privateKeyring = resolve(__dirname, "../../../scripts/private-keyring");
export const skipReason = `real-app checks skipped: ${appBinary} does not exist (the shell with its --test-stdin hook is not built)`;

/** How long a wait of the rig lasts unless told: inside a test's own limit, so it fails naming what it waited for. */
export const waitLimit = 90_000;

/**
 * Runs `check` every 100 ms until it answers a truthy value, and answers that value; fails naming
 * `what` once `within` ms have passed, also while a check is still running.
 */
export async function until<T>(what: string, check: () => T | Promise<T>, within = waitLimit): Promise<T> {
  const deadline = Date.now() + within;
  const late = Symbol("late");
  for (;;) {
    let timer: NodeJS.Timeout | undefined;
    const value = await Promise.race([
      Promise.resolve().then(check),
      new Promise<typeof late>((done) => (timer = setTimeout(() => done(late), Math.max(0, deadline - Date.now())))),
    ]).finally(() => clearTimeout(timer));
    if (value !== late && value) return value;
    if (Date.now() >= deadline) throw new Error(`waited ${within / 1000} s for ${what}`);
    await new Promise((tick) => setTimeout(tick, 100));
  }
}


async function startXvfb(): Promise<{ display: string; process: ChildProcess }> {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const display = await new Promise<string>((done, fail) => {
    let text = "";
    (xvfb.stdio[3] as NodeJS.ReadableStream).on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes("\n")) done(`:${text.trim()}`);
    });
    xvfb.on("exit", (code) => fail(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, process: xvfb };
}

export interface AppRun {
  /** The process group of the app (dbus-run-session and what it started). */
  pid: number;
  home: string;
  display: string;
  evaluate<T = unknown>(js: string): Promise<T>;
  /** Sends one test-hook line other than a script ({"tray": ...}, {"saveDialog": ...}); answers its value. */
  hook<T = unknown>(request: Record<string, unknown>): Promise<T>;
  /**
   * Evaluates `js` until it yields a truthy value, for at most `within` ms (waitLimit unless told).
   * Fails at once when the page's document is not the one the run started with (the page was
   * loaded again).
   */
  waitFor<T = unknown>(js: string, within?: number): Promise<T>;
  stderr(): string;
  /** Loads the page again and waits for its new document; later checks follow that document. */
  reload(): Promise<void>;
  /**
   * Runs `js`, which replaces the app's process in place (an update's restart), without waiting
   * for an answer, then waits until the new process's page answers; later checks follow it.
   */
  restarted(js: string): Promise<void>;
  /** Runs xdotool on the app's display: real, trusted input. */
  xdotool(...args: string[]): string;
  /** Focuses the app's window for key presses. */
  focusWindow(): void;
  /**
   * Sizes the window so that the page gets `width` × `height`, whatever title bar the window
   * carries (the app draws its own where the desktop shows no tray), and waits until it has.
   */
  resizePage(width: number, height: number): Promise<void>;
  /**
   * Puts text on the display's clipboard (xclip keeps owning it until the display ends) and waits
   * until its owner answers a read with it: on a loaded machine the owner's background process may
   * not be serving yet, and the app gives an owner a bounded time to answer.
   */
  copyText(text: string): void;
  /**
   * Quits as the user does (the page's `quit_app`), waits for the process and answers its status;
   * the display stays until stop().
   */
  quit(): Promise<number | null>;
  stop(): Promise<void>;
}

export interface AppOptions {
  /** The home directory to use; a new one when absent (kept across runs when given). */
  home?: string;
  env?: Record<string, string>;
  /**
   * The app keeps its secrets in the desktop's Secret Service: by default it runs with a private
   * gnome-keyring in the home's own directory, kept across runs of the same home. `false` gives it
   * a session bus without one.
   */
  keyring?: boolean;
  /** More arguments for the app (test builds take --resource-dir DIR). */
  args?: string[];
  /** The app's executable (an installed one); the build's by default. */
  binary?: string;
  /** The working directory the app starts in; the test's by default. */
  cwd?: string;
}

export function makeHome(): string {
  return mkdtempSync(join(tmpdir(), "corvane-ui-app-"));
}

// The environment of a run in `home` (its desktop directories made), and the command line that
// runs `argv` on a session bus of its own, with the home's private keyring unless `keyring` is false.
function desktopCommand(home: string, argv: string[], keyring: boolean, extra: Record<string, string> = {}) {
  const xdg = join(home, "xdg");
  for (const dir of ["runtime", "config", "data", "cache", "home"]) mkdirSync(join(xdg, dir), { recursive: true, mode: 0o700 });
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: join(xdg, "home"),
    CORVANE_HOME: join(home, "corvane"),
    XDG_RUNTIME_DIR: join(xdg, "runtime"),
    XDG_CONFIG_HOME: join(xdg, "config"),
    XDG_DATA_HOME: join(xdg, "data"),
    XDG_CACHE_HOME: join(xdg, "cache"),
    ...extra,
  };
  const command = ["--", ...argv];
  if (keyring) {
    const dir = join(home, "keyring");
    for (const sub of ["data", "runtime"]) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
    env.CORVANE_PRIVATE_KEYRING = dir;
    command.splice(1, 0, privateKeyring);
  }
  return { env, command };
}

/**
 * Runs a program on a session bus of its own with the home's private keyring, as the app sees it
 * (the keyring kept by earlier runs of the home): `secret-tool`, or the driver on the same home.
 */
export function runWithKeyring(home: string, argv: string[], input = "") {
  const { env, command } = desktopCommand(home, argv, true);
  const result = spawnSync("dbus-run-session", command, { env, input, timeout: 60_000 });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr.toString() };
}

export async function startApp(options: AppOptions = {}): Promise<AppRun> {
  const home = options.home ?? makeHome();
  const { display, process: xvfb } = await startXvfb();
  const { env, command } = desktopCommand(home, [options.binary ?? appBinary, "--test-stdin", ...(options.args ?? [])], options.keyring !== false, {
    DISPLAY: display,
    WEBKIT_DISABLE_DMABUF_RENDERER: "1",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    LIBGL_ALWAYS_SOFTWARE: "1",
    NO_AT_BRIDGE: "1",
    ...options.env,
  });
  const app = spawn("dbus-run-session", command, {
    env,
    cwd: options.cwd,
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  let errors = "";
  app.stderr!.on("data", (chunk: Buffer) => (errors += chunk.toString()));
  const waiting = new Map<number, { done(value: unknown): void; fail(error: Error): void }>();
  let exited = false;
  let exitCode: number | null = null;
  // A write to an app that has just ended fails; its exit (below) answers every request still waiting.
  app.stdin!.on("error", () => {});
  app.on("exit", (code, signal) => {
    exited = true;
    exitCode = code;
    for (const { fail } of waiting.values()) fail(new Error(`app exited (${code ?? signal}) before answering\n${errors}`));
    waiting.clear();
  });
  createInterface({ input: app.stdout! }).on("line", (line) => {
    let reply: { id?: number; ok?: boolean; value?: unknown; error?: string };
    try {
      reply = JSON.parse(line);
    } catch {
      return;
    }
    const entry = typeof reply.id === "number" ? waiting.get(reply.id) : undefined;
    if (!entry) return;
    waiting.delete(reply.id!);
    if (reply.ok) entry.done(reply.value);
    else entry.fail(new Error(String(reply.error)));
  });

  let nextId = 1;
  const hook = <T>(request: Record<string, unknown>) =>
    new Promise<T>((done, fail) => {
      if (exited) return fail(new Error(`app has exited\n${errors}`));
      const id = nextId++;
      waiting.set(id, { done: done as (value: unknown) => void, fail });
      app.stdin!.write(`${JSON.stringify({ ...request, id })}\n`);
    });
  const evaluate = <T>(js: string) => hook<T>({ js });
  // Marks the page's document at first sight. Its time origin is no mark: WebKit derives it from the
  // wall clock each time it is read, so it moves when the clock is adjusted.
  const documentMark = `(document.__corvaneTestDocument ??= Math.random().toString(36).slice(2))`;
  let documentStart: string | undefined;
  const waitFor = <T>(js: string, within = waitLimit): Promise<T> =>
    until(
      `the page to answer: ${js}`,
      async () => {
        const [start, value] = await evaluate<[string, T]>(
          `const value = await (async () => { ${js} })(); return [${documentMark}, value];`,
        );
        documentStart ??= start;
        if (start !== documentStart) throw new Error(`the page's document was replaced\n${errors}`);
        return value;
      },
      within,
    );
  const stop = async () => {
    if (!exited) {
      const gone = new Promise((done) => app.once("exit", done));
      process.kill(-app.pid!, "SIGTERM");
      await gone;
    }
    xvfb.kill("SIGTERM");
  };
  const quit = async () => {
    if (!exited) {
      const gone = new Promise((done) => app.once("exit", done));
      // The app ends before it could answer, so the line is sent without waiting for one.
      app.stdin!.write(`${JSON.stringify({ id: nextId++, js: `await window.__CORVANE__.invoke("quit_app"); return null;` })}\n`);
      await gone;
    }
    return exitCode;
  };
  const reload = async () => {
    const before = await evaluate<string>(`return ${documentMark};`);
    await evaluate(`setTimeout(() => location.reload(), 0); return null;`);
    documentStart = await until("the page's new document", async () => {
      const now = await evaluate<string>(`return ${documentMark};`).catch(() => before);
      return now !== before ? now : undefined;
    });
  };
  const restarted = async (js: string) => {
    const before = await evaluate<string>(`return ${documentMark};`);
    app.stdin!.write(`${JSON.stringify({ id: nextId++, js })}\n`);
    // Lines the old process read but never answered are lost with it: each poll has its own limit.
    // Installing and starting again takes longer than a page's change.
    documentStart = await until(
      "the new process's page",
      async () => {
        const now = await Promise.race([
          evaluate<string>(`return ${documentMark};`).catch(() => before),
          new Promise<string>((late) => setTimeout(() => late(before), 2000)),
        ]);
        return now !== before ? now : undefined;
      },
      2 * waitLimit,
    );
  };
  const xdotool = (...args: string[]) =>
    execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  const focusWindow = () => {
    const id = xdotool("search", "--onlyvisible", "--name", "^Corvane$").split("\n")[0];
    xdotool("windowfocus", "--sync", id);
  };
  const resizePage = async (width: number, height: number) => {
    const id = xdotool("search", "--onlyvisible", "--name", "^Corvane$").split("\n")[0];
    const geometry = Object.fromEntries(
      xdotool("getwindowgeometry", "--shell", id).trim().split("\n").map((line) => line.split("=")),
    );
    const [pageWidth, pageHeight] = await evaluate<[number, number]>(`return [innerWidth, innerHeight];`);
    const extraWidth = Number(geometry.WIDTH) - pageWidth;
    const extraHeight = Number(geometry.HEIGHT) - pageHeight;
    xdotool("windowsize", "--sync", id, String(width + extraWidth), String(height + extraHeight));
    await waitFor(`return innerWidth === ${width} && innerHeight === ${height};`);
  };
  const copyText = (text: string) => {
    const env = { ...process.env, DISPLAY: display };
    execFileSync("xclip", ["-selection", "clipboard", "-i"], { input: text, env, stdio: ["pipe", "ignore", "ignore"] });
    const deadline = Date.now() + 30_000;
    for (;;) {
      const served = spawnSync("xclip", ["-selection", "clipboard", "-o"], { env, encoding: "utf8", timeout: 10_000 });
      if (served.stdout === text) return;
      if (Date.now() > deadline) throw new Error(`the clipboard does not serve the copied text (it answers ${JSON.stringify(served.stdout)})`);
    }
  };
  return { pid: app.pid!, home, display, evaluate, hook, waitFor, stderr: () => errors, reload, restarted, xdotool, focusWindow, resizePage, copyText, quit, stop };
}

export function removeHome(home: string): void {
  // A document portal started on the app's session bus leaves its mount in the runtime directory
  // once the bus is gone; detach it before removing the home.
  const mounts = readFileSync("/proc/self/mounts", "utf8");
  for (const line of mounts.split("\n")) {
    const point = line.split(" ")[1];
    if (point && point.startsWith(`${home}/`)) spawnSync("fusermount3", ["-u", "-z", point], { stdio: "ignore" });
  }
  rmSync(home, { recursive: true, force: true });
}

/** An Agent model on an unreachable loopback provider, for runs whose runtime plays a scenario. */
export const standInAgentModel = {
  id: "agent", name: "Agent model", description: "", capability: "agent", kind: "custom-openai",
  baseUrl: "http://127.0.0.1:9/v1", model: "stand-in", apiKey: "sk-test-key",
};

/**
 * Writes a resource directory (for `--resource-dir`) whose runtime script makes the stand-in
 * runtime play `steps` once the page has sent the instruction, then complete the turn.
 */
export function scenarioRuntime(home: string, steps: object[]): string {
  const resources = join(home, "resources");
  mkdirSync(join(resources, "agent-runtime"), { recursive: true });
  writeFileSync(join(resources, "agent-runtime", "index.js"), [
    "#corvane-agent-scenario",
    JSON.stringify({ step: "prompt" }),
    ...steps.map((step) => JSON.stringify(step)),
    JSON.stringify({ step: "emit", event: { type: "completed" } }),
    "",
  ].join("\n"));
  return resources;
}

/** Types an instruction into the composer and waits until it can be sent. */
export async function typeInstruction(run: AppRun, text: string): Promise<void> {
  await run.evaluate(`const field = document.querySelector(".chat-composer textarea");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, ${JSON.stringify(text)});
    field.dispatchEvent(new Event("input", { bubbles: true })); return null;`);
  await run.waitFor(`return !document.querySelector(".composer-send").disabled;`);
}

/** Calls a core command through the page's bridge and answers its value. */
export function invoke<T = unknown>(run: AppRun, command: string, args: unknown = {}): Promise<T> {
  return run.evaluate<T>(`return await window.__CORVANE__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)});`);
}

/**
 * Readies the page for a turn: saves `model` as the only model and grants workspace access, then
 * loads the page again, which reads both, and waits until it can take a source. Answers what the
 * save answered.
 */
export async function readyForTurn(run: AppRun, model: object = standInAgentModel): Promise<{ ready: boolean }> {
  const saved = await invoke<{ ready: boolean }>(run, "save_ai_models", { input: { models: [model] } });
  await invoke(run, "set_workspace_access", { enabled: true });
  await run.reload();
  await run.waitFor(`const sync = document.querySelector(".source-sync");
    return sync !== null && !sync.disabled && document.querySelector(".preferences-backdrop") === null;`);
  return saved;
}

/** Where a turn's source comes from: text put on the clipboard, or files and folders by path. */
export type TurnSource = { clipboard: string } | { paths: string[] };

/**
 * One turn as the user takes it (the runtime plays its scenario, see scenarioRuntime): readies the
 * page, captures the source, types the instruction and sends it, then waits until the turn lists
 * `results` result artifacts. Answers what saving the model answered.
 */
export async function scenarioTurn(
  run: AppRun,
  turn: { source: TurnSource; instruction: string; model?: object; results?: number },
): Promise<{ ready: boolean }> {
  const saved = await readyForTurn(run, turn.model);
  const composerOpen = `!document.querySelector(".chat-composer textarea")?.disabled`;
  if ("clipboard" in turn.source) {
    run.copyText(turn.source.clipboard);
    await invoke(run, "capture_clipboard");
    await run.waitFor(`return ${composerOpen} && document.querySelector(".source-copy") !== null;`);
  } else {
    await invoke(run, "capture_paths", { paths: turn.source.paths });
    await run.waitFor(`return ${composerOpen} && document.querySelector(".paste-summary") !== null
      && document.querySelector(".source-copy strong")?.textContent !== "Copied text";`);
  }
  await typeInstruction(run, turn.instruction);
  await run.evaluate(`document.querySelector(".composer-send").click(); return null;`);
  await run.waitFor(`return document.querySelectorAll(".result-artifact").length === ${turn.results ?? 1};`);
  return saved;
}

/** What a test starts and the file ends after each test: app runs, homes, loopback servers, children. */
export function endedAfterEachTest() {
  const tracked = { runs: [] as AppRun[], homes: [] as string[], servers: [] as Loopback[], children: [] as ChildProcess[] };
  afterEach(async () => {
    for (const child of tracked.children.splice(0)) child.kill("SIGTERM");
    for (const run of tracked.runs.splice(0)) await run.stop();
    for (const server of tracked.servers.splice(0)) await server.close();
    for (const home of tracked.homes.splice(0)) removeHome(home);
  });
  return tracked;
}

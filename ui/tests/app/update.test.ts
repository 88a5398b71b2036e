// The whole update path with the real app: the test build installed by the install rules as the
// running version, the next version (the same build's programs linked with the next version
// number, next-version/) packed and signed by scripts/release with the test build's key and served
// by a loopback update service. The app checks, installs and restarts in place as the new version
// with the same home, installation id and settings; the refusals leave the installation and the
// running app as they were.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { arch } from "node:os";
import { dirname, join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  appAvailable, appBinary, endedAfterEachTest, invoke, makeHome, skipReason, startApp, type AppRun,
} from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();
const buildDir = dirname(appBinary);
const sourceDir = resolve(__dirname, "../../..");
const keyDir = join(buildDir, "update-key");
const machine = arch() === "x64" ? "x86_64" : arch() === "arm64" ? "aarch64" : arch();

// What the update service offers: the answer for the running version and the archive's bytes.
interface Offer { answer: Record<string, unknown> | null; archive: Buffer }
let offer: Offer | null = null;
let server: Server;
let origin = "";
let release: { version: string; archive: Buffer; answer: Record<string, unknown> };
let running = "";

function install(root: string): string {
  const appDir = join(root, "opt", "corvane");
  execFileSync("cmake", ["--install", buildDir, "--prefix", appDir, "--component", "app"], { stdio: "ignore" });
  return appDir;
}

function sign(archive: Buffer, secretKey: string, version: string): string {
  const dir = makeHome();
  homes.push(dir);
  writeFileSync(join(dir, "release.tar.gz"), archive);
  execFileSync("minisign", ["-S", "-s", secretKey, "-m", join(dir, "release.tar.gz"), "-t", `corvane ${version}`], { stdio: "ignore" });
  return readFileSync(join(dir, "release.tar.gz.minisig")).toString("base64");
}

// The release's archive with its manifest naming `version` instead (repacked, so signed anew).
function withManifest(version: string): Buffer {
  const dir = makeHome();
  homes.push(dir);
  mkdirSync(join(dir, "tree"));
  writeFileSync(join(dir, "in.tar.gz"), release.archive);
  execFileSync("tar", ["-xzf", join(dir, "in.tar.gz"), "-C", join(dir, "tree")]);
  writeFileSync(join(dir, "tree", ".corvane-install"), JSON.stringify({ version }));
  execFileSync("tar", ["-czf", join(dir, "out.tar.gz"), "-C", join(dir, "tree"), ...readdirSync(join(dir, "tree"))]);
  return readFileSync(join(dir, "out.tar.gz"));
}

beforeAll(async () => {
  if (!appAvailable) return;
  server = createServer((request, response) => {
    const url = request.url ?? "";
    if (url.startsWith("/api/desktop/update/")) {
      const current = url.split("/").pop();
      if (!offer?.answer || current !== running) {
        response.writeHead(204).end();
        return;
      }
      response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(offer.answer));
      return;
    }
    if (url.startsWith("/download/") && offer) {
      response.writeHead(200, { "Content-Type": "application/gzip" }).end(offer.archive);
      return;
    }
    response.writeHead(404).end();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;

  const cache = readFileSync(join(buildDir, "CMakeCache.txt"), "utf8");
  running = /^CORVANE_VERSION:STRING=(.*)$/m.exec(cache)![1];
  const next = /^CORVANE_NEXT_VERSION:INTERNAL=(.*)$/m.exec(cache)![1];
  // The next version comes from the test build itself (its hooks drive it after the restart) and
  // trusts the same key.
  const out = join(buildDir, "release-out");
  // Packed without blocking the test worker's event loop: the runner's own messages must keep flowing.
  const built = spawn(join(sourceDir, "scripts", "release"), [next, "--test", "--key", join(keyDir, "sec.key"), "--out", out,
    "--base-url", `${origin}/download`], {
    env: { ...process.env, BUILD_DIR: buildDir },
    stdio: "ignore",
  });
  const status = await new Promise<number | null>((done, fail) => {
    built.on("exit", done);
    built.on("error", fail);
  });
  expect(status, "scripts/release").toBe(0);
  release = {
    version: next,
    archive: readFileSync(join(out, `corvane-${next}-linux-${machine}.tar.gz`)),
    answer: JSON.parse(readFileSync(join(out, "update.json"), "utf8")),
  };
}, 5 * 60_000);

afterAll(async () => {
  if (server) await new Promise<void>((done) => server.close(() => done()));
});

async function startInstalled(root: string): Promise<{ run: AppRun; appDir: string }> {
  const appDir = install(root);
  const elsewhere = join(root, "elsewhere");
  mkdirSync(elsewhere, { recursive: true });
  const run = await startApp({
    home: join(root, "home"), binary: join(appDir, "corvane"), cwd: elsewhere,
    env: { LANGUAGE: "en", CORVANE_TEST_CLOUD_URL: origin },
  });
  runs.push(run);
  await run.waitFor(`return document.querySelector("main.shell") !== null;`);
  return { run, appDir };
}

const appVersion = (run: AppRun) => run.evaluate<string>(`return await window.__CORVANE__.call("app_version");`);

describe.skipIf(!appAvailable)("updating the installed app", () => {
  it("installs the next release and restarts in place as it, with the same home, id and settings", async () => {
    const root = makeHome();
    homes.push(root);
    const { run, appDir } = await startInstalled(root);
    offer = { answer: release.answer, archive: release.archive };
    await invoke(run, "set_workspace_access", { enabled: true });
    const access = await invoke<unknown>(run, "get_workspace_access");
    expect(await appVersion(run)).toBe(running);
    const idFile = join(root, "home", "corvane", "installation.json");
    const checked = await invoke<{ currentVersion: string; version: string }>(run, "check_for_update");
    expect(checked).toMatchObject({ currentVersion: running, version: release.version });
    const id = JSON.parse(readFileSync(idFile, "utf8"));

    await run.restarted(`await window.__CORVANE__.invoke("install_update"); return null;`);
    await run.waitFor(`return document.querySelector("main.shell") !== null;`);
    expect(JSON.parse(readFileSync(join(appDir, ".corvane-install"), "utf8"))).toEqual({ version: release.version });
    // The new process runs the new version on the same home.
    expect(await appVersion(run)).toBe(release.version);
    expect(await invoke(run, "check_for_update")).toBeNull();
    expect(JSON.parse(readFileSync(idFile, "utf8"))).toEqual(id);
    expect(await invoke(run, "get_workspace_access")).toEqual(access);
    expect(readdirSync(dirname(appDir))).toEqual(["corvane"]);
  });

  it("refuses what must not be installed, writes nothing and keeps running", async () => {
    const root = makeHome();
    homes.push(root);
    const { run, appDir } = await startInstalled(root);
    const otherKeys = join(root, "other-key");
    mkdirSync(otherKeys);
    execFileSync("minisign", ["-G", "-W", "-p", join(otherKeys, "pub.key"), "-s", join(otherKeys, "sec.key")], { stdio: "ignore" });
    const secret = join(keyDir, "sec.key");
    const older = withManifest(running);
    const mismatched = withManifest("99.0.0");
    // Each link's own target stays inside; followed on disk, c is the directory above the app's.
    const chainedDir = join(root, "chained");
    mkdirSync(join(chainedDir, "a"), { recursive: true });
    writeFileSync(join(chainedDir, ".corvane-install"), JSON.stringify({ version: release.version }));
    writeFileSync(join(chainedDir, "corvane"), "#!/bin/sh\n", { mode: 0o755 });
    execFileSync("ln", ["-s", "..", join(chainedDir, "a", "b")]);
    execFileSync("ln", ["-s", "a/b/..", join(chainedDir, "c")]);
    execFileSync("tar", ["-czf", join(root, "chained.tar.gz"), "-C", chainedDir, ".corvane-install", "corvane", "a", "c"]);
    const chained = readFileSync(join(root, "chained.tar.gz"));
    const tampered = Buffer.from(release.archive);
    tampered[tampered.length >> 1] ^= 1;
    const answer = (archive: Buffer, key: string, extra: Record<string, unknown> = {}) => ({
      ...release.answer, signature: sign(archive, key, release.version), ...extra,
    });
    const cases: [string, Offer, string][] = [
      ["replayed older release", { answer: answer(older, secret), archive: older }, "The signature verification failed"],
      ["manifest differs from the offer", { answer: answer(mismatched, secret), archive: mismatched }, "The signature verification failed"],
      ["chained links", { answer: answer(chained, secret), archive: chained }, "not a valid Corvane release archive"],
      ["http elsewhere", { answer: answer(release.archive, secret, { url: "http://updates.example.com/x.tar.gz" }), archive: release.archive },
        "Download request failed: the download address must use https"],
      ["tampered archive", { answer: { ...release.answer }, archive: tampered }, "The signature verification failed"],
      ["other key", { answer: answer(release.archive, join(otherKeys, "sec.key")), archive: release.archive }, "minisign:"],
    ];
    const before = readFileSync(join(appDir, "corvane"));
    for (const [name, refused, text] of cases) {
      offer = refused;
      const error = await invoke(run, "install_update").then(() => "installed", (e: Error) => e.message);
      expect(error, name).toContain(text);
      expect(readdirSync(dirname(appDir)), name).toEqual(["corvane"]);
      expect(JSON.parse(readFileSync(join(appDir, ".corvane-install"), "utf8")), name).toEqual({ version: running });
      expect(readFileSync(join(appDir, "corvane")).equals(before), name).toBe(true);
      expect(await run.evaluate(`return document.querySelector("main.shell") !== null;`), name).toBe(true);
    }
    expect(existsSync(join(appDir, "corvane"))).toBe(true);
  });
});

// The worst case of image previews in the real app: ten image changes whose originals are large
// PNGs (BENCH_PREVIEW_MIB each, 32 by default), all previewed by one review. Measures the time from
// the send to the last preview shown, and the peak resident memory of the app's web process.
// Run by hand: npx vitest run --config vitest.bench.config.ts
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { it } from "vitest";
import { appAvailable, makeHome, removeHome, scenarioRuntime, skipReason, startApp, typeInstruction } from "../tests/support/app";

if (!appAvailable) console.warn(skipReason);
import { encodePng, noisePixels, toBase64 } from "../tests/support/png";

const IMAGES = 10;
const MIB = Number(process.env.BENCH_PREVIEW_MIB ?? 32);

/** The resident memory in KiB of every process below `root` whose name starts with `prefix`. */
function residentBelow(root: number, prefix: string): number {
  const parents = new Map<number, number>();
  const names = new Map<number, string>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  for (const [pid, name] of names) {
    let up = pid;
    while (up > 1 && up !== root) up = parents.get(up) ?? 0;
    if (up !== root || !name.startsWith(prefix)) continue;
    try {
      const rss = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      total += rss ? Number(rss[1]) : 0;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

it.skipIf(!appAvailable)(`previews ${IMAGES} images of ${MIB} MiB`, async () => {
  const home = makeHome();
  try {
    const source = join(home, "source");
    mkdirSync(source);
    const side = Math.round(Math.sqrt((MIB * 1048576) / 3));
    for (let i = 0; i < IMAGES; i++) {
      const png = encodePng(side, side, noisePixels(side * side * 3, i + 1), (raw) => new Uint8Array(deflateSync(raw, { level: 0 })));
      writeFileSync(join(source, `image-${i}.png`), png);
    }
    const small = toBase64(encodePng(4, 4, new Uint8Array(48).fill(90), (raw) => new Uint8Array(deflateSync(raw))));
    const resources = scenarioRuntime(home,
      Array.from({ length: IMAGES }, (_, i) => ({ step: "write", path: `image-${i}.png`, base64: small })));

    const run = await startApp({ home, keyring: true, env: { LANGUAGE: "en" }, args: ["--resource-dir", resources] });
    try {
      await run.waitFor(`return document.querySelector("main.shell") !== null;`);
      await run.evaluate(`await window.__CORVANE__.invoke("save_ai_models", {input: {models: [{id: "agent", name: "Agent model",
        description: "", capability: "agent", kind: "custom-openai", baseUrl: "http://127.0.0.1:9/v1", model: "m", apiKey: "sk"}]}});
        await window.__CORVANE__.invoke("set_workspace_access", {enabled: true}); return null;`);
      await run.reload();
      await run.waitFor(`return document.querySelector(".source-sync") !== null && !document.querySelector(".source-sync").disabled;`);
      await run.evaluate(`await window.__CORVANE__.invoke("capture_paths", {paths: [${JSON.stringify(source)}]}); return null;`);
      await run.waitFor(`return document.querySelector(".paste-summary") !== null && !document.querySelector(".chat-composer textarea").disabled;`);
      await typeInstruction(run, "Shrink them");
      const idle = residentBelow(run.pid, "WebKitWebProces");
      let peak = idle;
      const sampler = setInterval(() => (peak = Math.max(peak, residentBelow(run.pid, "WebKitWebProces"))), 50);
      const started = performance.now();
      await run.evaluate(`document.querySelector(".composer-send").click(); return null;`);
      await run.waitFor(`return document.querySelectorAll(".result-artifact").length === ${IMAGES}
        && [...document.querySelectorAll(".image-review-pair img")].length === ${IMAGES * 2}
        && [...document.querySelectorAll(".image-review-pair img")].every((img) => img.complete);`);
      const seconds = (performance.now() - started) / 1000;
      clearInterval(sampler);
      const after = residentBelow(run.pid, "WebKitWebProces");
      console.log(`${IMAGES} images of ${MIB} MiB: ${seconds.toFixed(1)} s to show; web process ${Math.round(idle / 1024)} MiB idle, `
        + `${Math.round(peak / 1024)} MiB at peak, ${Math.round(after / 1024)} MiB after`);
    } finally {
      await run.stop();
    }
  } finally {
    removeHome(home);
  }
});

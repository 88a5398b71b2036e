// Reviewing a large text change in the real app: a file of 1 MiB of prose (BENCH_DIFF_KIB KiB)
// with one word in a hundred edited by the stand-in runtime. Measures, inside the page, the time
// from the page asking `diff_agent_change` to its answer, and from the answer to the review
// painted, over BENCH_RUNS runs (5 by default), and prints each run and the medians.
// Run by hand: npx vitest run --config vitest.bench.config.ts bench/review-diff.ts
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { appAvailable, makeHome, removeHome, scenarioRuntime, skipReason, standInAgentModel, startApp, typeInstruction } from "../tests/support/app";

if (!appAvailable) console.warn(skipReason);

const KIB = Number(process.env.BENCH_DIFF_KIB ?? 1024);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

/** Prose of `bytes` bytes in lines of about 70 characters, and the same with 1% of its words replaced. */
function proseAndEdit(bytes: number): { original: string; proposed: string } {
  let seed = 42;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const vocabulary = Array.from({ length: 2000 }, (_, i) => i.toString(36).padEnd(3 + (i % 7), "aeiou".charAt(i % 5)));
  const original: string[] = [];
  const proposed: string[] = [];
  let size = 0;
  let line = 0;
  while (size < bytes) {
    // Skewed towards the common words, as in prose.
    const word = vocabulary[Math.floor(vocabulary.length * random() ** 3)];
    const edited = random() < 0.01 ? `${word}x${Math.floor(random() * 1000)}` : word;
    line += word.length + 1;
    const end = line > 70 ? "\n" : " ";
    if (end === "\n") line = 0;
    original.push(word, end);
    proposed.push(edited, end);
    size += word.length + 1;
  }
  return { original: original.join(""), proposed: proposed.join("") };
}

/** Times one diff inside the page: the bridge's handler is wrapped to see the request and its answer. */
const timeNextDiff = `
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler);
  const times = (window.__benchDiff = {});
  const painted = () => {
    if (document.querySelector(".result-artifact pre.diff") === null) return requestAnimationFrame(painted);
    // The frame that shows the diff is painted before a task posted from its animation callback runs.
    requestAnimationFrame(() => setTimeout(() => (times.painted = performance.now())));
  };
  handler.postMessage = async (message) => {
    if (message.name !== "diff_agent_change") return post(message);
    times.asked = performance.now();
    const answer = await post(message);
    times.answered = performance.now();
    requestAnimationFrame(painted);
    return answer;
  };
  return null;`;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

it.skipIf(!appAvailable)(`reviews a ${KIB} KiB text change with 1% of words edited`, async () => {
  const { original, proposed } = proseAndEdit(KIB * 1024);
  const answered: number[] = [];
  const painted: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const home = makeHome();
    try {
      const source = join(home, "source");
      mkdirSync(source);
      writeFileSync(join(source, "notes.txt"), original);
      const resources = scenarioRuntime(home, [{ step: "write", path: "notes.txt", text: proposed }]);
      const app = await startApp({ home, keyring: true, env: { LANGUAGE: "en" }, args: ["--resource-dir", resources] });
      try {
        await app.waitFor(`return document.querySelector("main.shell") !== null;`);
        await app.evaluate(`await window.__CORVANE__.invoke("save_ai_models", {input: {models: [${JSON.stringify(standInAgentModel)}]}});
          await window.__CORVANE__.invoke("set_workspace_access", {enabled: true}); return null;`);
        await app.reload();
        await app.waitFor(`return document.querySelector(".source-sync") !== null && !document.querySelector(".source-sync").disabled;`);
        await app.evaluate(`await window.__CORVANE__.invoke("capture_paths", {paths: [${JSON.stringify(source)}]}); return null;`);
        await app.waitFor(`return document.querySelector(".paste-summary") !== null && !document.querySelector(".chat-composer textarea").disabled;`);
        await typeInstruction(app, "Fix the typos");
        await app.evaluate(timeNextDiff);
        await app.evaluate(`document.querySelector(".composer-send").click(); return null;`);
        const times = await app.waitFor<{ asked: number; answered: number; painted: number }>(
          `const times = window.__benchDiff; return times.painted !== undefined ? times : null;`,
        );
        answered.push(times.answered - times.asked);
        painted.push(times.painted - times.answered);
        const elements = await app.evaluate<number>(`return document.querySelector("pre.diff").querySelectorAll("*").length;`);
        console.log(`run ${run + 1}: asked → answered ${Math.round(times.answered - times.asked)} ms, `
          + `answered → painted ${Math.round(times.painted - times.answered)} ms, ${elements} elements in the diff`);
      } finally {
        await app.stop();
      }
    } finally {
      removeHome(home);
    }
  }
  console.log(`${KIB} KiB, 1% of words edited, median of ${RUNS}: asked → answered ${Math.round(median(answered))} ms, `
    + `answered → painted ${Math.round(median(painted))} ms`);
});

// Reviewing a large text change in the real app: a file of 1 MiB of prose (BENCH_DIFF_KIB KiB)
// with one word in a hundred edited by the stand-in runtime. Measures, inside the page, the time
// from the page asking `diff_agent_change` to its answer, and from the answer to the review
// painted, over BENCH_RUNS runs (5 by default), and prints each run and the medians.
// Both sides stay within the size that gets a text preview (1,048,576 bytes): a larger file is
// reviewed as binary, without a diff.
// Run by hand: npx vitest run --config vitest.bench.config.ts bench/review-diff.ts
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { appAvailable, makeHome, removeHome, scenarioRuntime, skipReason, standInAgentModel, startApp, typeInstruction } from "../tests/support/app";

if (!appAvailable) console.warn(skipReason);

const KIB = Number(process.env.BENCH_DIFF_KIB ?? 1024);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

/** The largest file that gets a text preview; both sides of the change stay within it. */
const PREVIEW_BYTES = 1_048_576;

/** Prose of at most `bytes` bytes in lines of about 70 characters, and the same with 1% of its words replaced (no longer than `bytes` either). */
function proseAndEdit(bytes: number): { original: string; proposed: string } {
  let seed = 42;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const vocabulary = Array.from({ length: 2000 }, (_, i) => i.toString(36).padEnd(3 + (i % 7), "aeiou".charAt(i % 5)));
  const original: string[] = [];
  const proposed: string[] = [];
  let originalSize = 0;
  let proposedSize = 0;
  let line = 0;
  for (;;) {
    // Skewed towards the common words, as in prose.
    const word = vocabulary[Math.floor(vocabulary.length * random() ** 3)];
    const edited = random() < 0.01 ? `${word}x${Math.floor(random() * 1000)}` : word;
    if (Math.max(originalSize + word.length, proposedSize + edited.length) + 1 > bytes) break;
    line += word.length + 1;
    const end = line > 70 ? "\n" : " ";
    if (end === "\n") line = 0;
    original.push(word, end);
    proposed.push(edited, end);
    originalSize += word.length + 1;
    proposedSize += edited.length + 1;
  }
  return { original: original.join(""), proposed: proposed.join("") };
}

/**
 * Times one diff inside the page. The probe sits on the engine's interface of script message
 * handlers (shared by every handler, whatever its name) and reads each message as the bridge
 * sends it, text or value; the diff's request is the one that names `diff_agent_change`. Its
 * answer is seen when the handler's promise settles, before the bridge parses it; an answer of a
 * megabyte or more settles as the reply naming where to fetch it, so fetching and parsing it count
 * in "answered → painted".
 */
const timeNextDiff = `
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && Object.values(handlers)[0];
  const proto = handler ? Object.getPrototypeOf(handler) : window.UserMessageHandler?.prototype;
  if (!proto || typeof proto.postMessage !== "function") throw new Error("no script message handler to probe");
  const post = proto.postMessage;
  const times = (window.__benchDiff = {});
  const painted = () => {
    if (document.querySelector(".result-artifact pre.diff") === null) return requestAnimationFrame(painted);
    // The frame that shows the diff is painted before a task posted from its animation callback runs.
    requestAnimationFrame(() => setTimeout(() => (times.painted = performance.now())));
  };
  proto.postMessage = function (message) {
    const at = performance.now();
    const answer = post.call(this, message);
    const read = typeof message === "string" ? (() => { try { return JSON.parse(message); } catch { return null; } })() : message;
    if (times.asked !== undefined || !read || read.name !== "diff_agent_change") return answer;
    times.asked = at;
    return answer.then((value) => {
      times.answered = performance.now();
      // The diff entering the document (the page's parse, its store and React's commit behind it).
      const entered = new MutationObserver(() => {
        if (document.querySelector(".result-artifact pre.diff") === null) return;
        times.drawn = performance.now();
        entered.disconnect();
      });
      entered.observe(document.body, { childList: true, subtree: true });
      requestAnimationFrame(painted);
      return value;
    });
  };
  return null;`;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

it.skipIf(!appAvailable)(`reviews a ${KIB} KiB text change with 1% of words edited`, async () => {
  const { original, proposed } = proseAndEdit(Math.min(KIB * 1024, PREVIEW_BYTES));
  const answered: number[] = [];
  const drawn: number[] = [];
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
        // A review without a diff (the change came as binary) would never paint one: fail at once.
        const times = await app.waitFor<{ asked: number; answered: number; drawn: number; painted: number } | { binary: true }>(
          `const times = window.__benchDiff;
           if (times.painted !== undefined) return times;
           return times.asked === undefined && document.querySelector(".result-artifact .binary-review") !== null ? { binary: true } : null;`,
        );
        if ("binary" in times) throw new Error("the change was reviewed without a diff (binary)");
        answered.push(times.answered - times.asked);
        drawn.push(times.drawn - times.answered);
        painted.push(times.painted - times.answered);
        const elements = await app.evaluate<number>(`return document.querySelector("pre.diff").querySelectorAll("*").length;`);
        console.log(`run ${run + 1}: asked → answered ${Math.round(times.answered - times.asked)} ms, `
          + `answered → in the document ${Math.round(times.drawn - times.answered)} ms, `
          + `answered → painted ${Math.round(times.painted - times.answered)} ms, ${elements} elements in the diff`);
      } finally {
        await app.stop();
      }
    } finally {
      removeHome(home);
    }
  }
  console.log(`${KIB} KiB, 1% of words edited, median of ${RUNS}: asked → answered ${Math.round(median(answered))} ms, `
    + `answered → in the document ${Math.round(median(drawn))} ms, answered → painted ${Math.round(median(painted))} ms`);
});

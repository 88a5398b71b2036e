// The review's pure rules: merging apply and undo answers, choosing, review-copy codes, the
// openable extensions (compared with the core's list), the marks of changed white space and the
// preview budget.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { ReviewEntry } from "../../src/conversation/agent";
import type { AgentWorkspaceChange, DiffSpan } from "../../src/records";
import {
  changesWhiteSpaceOnly,
  diffChunks,
  diffPieces,
  extensionOf,
  fileNameOf,
  isOpenable,
  mapLimited,
  mergeApplyResult,
  mergeTurnResults,
  mergeUndoResult,
  openableReviewExtensions,
  PREVIEW_DISCARDED,
  PREVIEW_LIMIT_BYTES,
  PREVIEW_LIMIT_REACHED,
  PreviewBudget,
  reviewCopyErrorKey,
  shrinkImageDataUrl,
  SHRINK_FROM_CHARS,
  togglePath,
} from "../../src/review/review";

const change = (path: string, fields: Partial<AgentWorkspaceChange> = {}): AgentWorkspaceChange => ({
  path, kind: "modified", contentKind: "text", originalHash: "a".repeat(64), proposedHash: "b".repeat(64),
  originalText: "old", proposedText: "new", byteLength: 3, ...fields,
});
const entry = (path: string): ReviewEntry => ({ change: change(path), diff: [] });
const paths = (entries: ReviewEntry[]) => entries.map((e) => e.change.path);

describe("merging an apply", () => {
  const cases: Array<{
    name: string;
    previous?: string[];
    status?: string;
    applied: string[];
    remaining: string[];
    want: { appliedPaths: string[]; selectedPaths: string[]; status: string };
  }> = [
    { name: "two of three applied", applied: ["a", "b"], remaining: ["c"],
      want: { appliedPaths: ["a", "b"], selectedPaths: ["c"], status: "ReviewReady" } },
    { name: "everything applied", applied: ["a", "b"], remaining: [],
      want: { appliedPaths: ["a", "b"], selectedPaths: [], status: "Applied" } },
    { name: "clipboard only", status: "ClipboardOnly", applied: ["selection.txt"], remaining: [],
      want: { appliedPaths: ["selection.txt"], selectedPaths: [], status: "ClipboardOnly" } },
    { name: "earlier paths first, each once", previous: ["x", "a"], applied: ["a", "b", "b"], remaining: [],
      want: { appliedPaths: ["x", "a", "b"], selectedPaths: [], status: "Applied" } },
    { name: "a remaining path is not applied", previous: ["c"], applied: ["a"], remaining: ["c", "d"],
      want: { appliedPaths: ["a"], selectedPaths: ["c", "d"], status: "ReviewReady" } },
    { name: "remaining order is the core's", applied: [], remaining: ["z", "m", "a"],
      want: { appliedPaths: [], selectedPaths: ["z", "m", "a"], status: "ReviewReady" } },
  ];
  it.each(cases)("$name", ({ previous, status, applied, remaining, want }) => {
    const entries = remaining.map(entry);
    const merged = mergeApplyResult(previous, {
      status: status ?? "Applied", message: "", undoAvailable: true, appliedPaths: applied,
      remainingChanges: remaining.map((path) => change(path)), undoGroupId: "g",
    }, [...entries, entry("not-remaining")]);
    expect(merged).toMatchObject(want);
    expect(paths(merged.pendingReviews)).toEqual(remaining);
  });
});

describe("merging an undo", () => {
  it.each([
    { name: "nothing remains", previous: ["a", "b"], undone: ["a", "b"], remaining: [],
      want: { appliedPaths: [], selectedPaths: [], status: "Undone" } },
    { name: "undone changes open again, all selected", previous: ["a", "b", "c"], undone: ["a"], remaining: ["a", "d"],
      want: { appliedPaths: ["b", "c"], selectedPaths: ["a", "d"], status: "ReviewReady" } },
    { name: "no previous paths", previous: undefined, undone: ["a"], remaining: [],
      want: { appliedPaths: [], selectedPaths: [], status: "Undone" } },
  ])("$name", ({ previous, undone, remaining, want }) => {
    const merged = mergeUndoResult(previous, {
      message: "", undonePaths: undone, remainingChanges: remaining.map((path) => change(path)),
    }, remaining.map(entry));
    expect(merged).toMatchObject(want);
    expect(paths(merged.pendingReviews)).toEqual(remaining);
  });
});

describe("choosing changes", () => {
  it.each([
    { paths: [], path: "a", want: ["a"] },
    { paths: ["a", "b"], path: "a", want: ["b"] },
    { paths: ["b"], path: "a", want: ["b", "a"] },
    { paths: ["a", "b", "c"], path: "b", want: ["a", "c"] },
  ])("toggling $path in $paths", ({ paths: before, path, want }) => {
    expect(togglePath(before, path)).toEqual(want);
  });

  it("puts a turn's still open entries after the ones no longer open", () => {
    const merged = mergeTurnResults([entry("a"), entry("b"), entry("c")], [entry("b")]);
    expect(paths(merged)).toEqual(["a", "c", "b"]);
  });
});

describe("names and extensions", () => {
  it.each([
    ["docs/report.PDF", "report.PDF", "pdf", true],
    ["a\\b\\photo.JpEg", "photo.JpEg", "jpeg", true],
    ["Makefile", "Makefile", null, false],
    ["archive.tar.gz", "archive.tar.gz", "gz", false],
    ["dir/", "dir/", null, false],
    [".md", ".md", "md", true],
    ["notes.", "notes.", "", false],
  ])("%s", (path, name, extension, openable) => {
    expect(fileNameOf(path)).toBe(name);
    expect(extensionOf(path)).toBe(extension);
    expect(isOpenable(path)).toBe(openable);
  });

  it("opens exactly the extensions the core opens, in its order", () => {
    const source = readFileSync(resolve(__dirname, "../../../src/review_export/review_export.cpp"), "utf8");
    const list = /k_openable\s*=\s*\{([^}]*)\}/.exec(source);
    expect(list).not.toBeNull();
    const core = [...list![1].matchAll(/"([^"]*)"/g)].map((match) => match[1]);
    expect(core).toHaveLength(20);
    expect([...openableReviewExtensions]).toEqual(core);
  });
});

describe("review-copy failures", () => {
  it.each([
    ["REVIEW_STALE", "save", "review.stale"],
    ["REVIEW_TOO_LARGE", "open", "review.tooLarge"],
    ["REVIEW_COPY_LIMIT", "save", "review.copyLimit"],
    ["REVIEW_DESTINATION_EXISTS", "save", "review.exists"],
    ["REVIEW_OPEN_UNSUPPORTED", "open", "review.unsupported"],
    ["REVIEW_OPEN_FAILED", "save", "review.openFailed"],
    ["REVIEW_SAVE_FAILED", "open", "review.saveFailed"],
    ["REVIEW_STALE ", "save", "review.saveFailed"],
    ["There is no active Agent workspace", "open", "review.openFailed"],
    ["constructor", "save", "review.saveFailed"],
  ] as const)("%j on %s", (error, action, key) => {
    expect(reviewCopyErrorKey(error, action)).toBe(key);
  });
});

/** A redraw that waits until the test lets it finish. */
function heldShrink() {
  const held: Array<{ url: string; finish(): void; fail(error: unknown): void }> = [];
  const shrink = (url: string) =>
    new Promise<string>((done, fail) => held.push({ url, finish: () => done(`shrunk:${url}`), fail }));
  return { held, shrink };
}

describe("changed white space in a diff", () => {
  const equal = (text: string): DiffSpan => ({ kind: "equal", text });
  const insert = (text: string): DiffSpan => ({ kind: "insert", text });
  const remove = (text: string): DiffSpan => ({ kind: "delete", text });
  // Each piece as drawn, a mark in brackets.
  const drawn = (spans: DiffSpan[], index: number) =>
    diffPieces(spans, index).map((piece) => (piece.mark ? `[${piece.text}]` : piece.text)).join("");

  it.each<[string, DiffSpan[], number, string]>([
    ["a final line break added", [equal("tomorrow"), insert("\n")], 1, "[↵]\n"],
    ["a line break inside a changed word", [remove("tomorow"), insert("tomorrow\n")], 1, "tomorrow[↵]\n"],
    ["a Windows line break removed", [equal("a"), remove("\r\n"), equal("b")], 1, "[↵]\r\n"],
    ["spaces that ended a line, removed", [equal("a"), remove("  "), equal("\nb")], 1, "[··]"],
    ["spaces that end the text, added before a deletion", [equal("x"), insert(" "), remove("y")], 1, "[·]"],
    ["spaces inside a line stay spaces", [equal("a"), remove(" "), equal("b")], 1, " "],
    ["spaces before a word on the other side stay spaces", [equal("a"), insert(" "), remove("\n"), equal("b")], 1, " "],
    ["a tab added", [insert("\t"), equal("x")], 0, "[→]\t"],
    ["unchanged text is drawn as it is", [equal("a \n\tb"), insert("c")], 0, "a \n\tb"],
  ])("%s", (_, spans, index, shown) => {
    expect(drawn(spans, index)).toBe(shown);
  });

  it.each<[string, DiffSpan[], boolean]>([
    ["a final line break", [equal("tomorrow"), insert("\n")], true],
    ["spaces and a tab", [equal("a"), remove("  "), insert("\t"), equal("b")], true],
    ["a word", [remove("tomorow"), insert("tomorrow")], false],
    ["a word and a line break", [remove("tomorow"), insert("tomorrow\n")], false],
    ["nothing", [equal("same")], false],
    ["an empty diff", [], false],
  ])("%s changes white space only: %s", (_, spans, only) => {
    expect(changesWhiteSpaceOnly(spans)).toBe(only);
  });
});

describe("a diff in chunks for drawing", () => {
  const span = (kind: string, text: string): DiffSpan => ({ kind, text });
  // Each chunk as drawn: runs as kind:text, marks in brackets.
  const shown = (spans: DiffSpan[], limit: number) =>
    diffChunks(spans, limit).map((chunk) =>
      chunk.runs.map((run) => `${run.kind}:${run.pieces.map((p) => (p.mark ? `[${p.text}]` : p.text)).join("")}`).join(" "),
    );

  it.each<[string, DiffSpan[], number, string[]]>([
    ["adjacent spans of one kind share a run", [span("equal", "a "), span("equal", "b "), span("delete", "c"), span("delete", "d")], 100, ["equal:a b  delete:cd"]],
    ["a chunk ends after the first line break past the limit", [span("equal", "ab\ncd\nef\ngh")], 4, ["equal:ab\ncd\n", "equal:ef\ngh"]],
    ["a run goes on in the next chunk", [span("equal", "abcd\nef"), span("equal", "g"), span("insert", "h")], 3, ["equal:abcd\n", "equal:efg insert:h"]],
    ["a line four times the limit is cut", [span("equal", "abcdefghij")], 2, ["equal:abcdefgh", "equal:ij"]],
    ["never inside a surrogate pair", [span("equal", "abcdefg😀z")], 2, ["equal:abcdefg😀", "equal:z"]],
    ["the marks of a changed line break stay with it", [span("equal", "abc"), span("insert", "\n"), span("equal", "d")], 3, ["equal:abc insert:[↵]\n", "equal:d"]],
    ["an empty diff has no chunk", [], 4, []],
  ])("%s", (_, spans, limit, chunks) => {
    expect(shown(spans, limit)).toEqual(chunks);
  });

  it("holds the spans' text in order, with the line lengths of each chunk", () => {
    const spans: DiffSpan[] = [];
    for (let i = 0; i < 3000; i++) {
      spans.push(span("equal", `line ${i} of the text,${i % 7 === 0 ? "\n" : " "}`));
      if (i % 50 === 0) spans.push(span("delete", `old${i}`), span("insert", `new${i}\n`));
    }
    const chunks = diffChunks(spans, 1024);
    expect(chunks.length).toBeGreaterThan(40);
    const plain = chunks.map((chunk) => chunk.runs.map((run) => run.pieces.filter((p) => !p.mark).map((p) => p.text).join("")).join(""));
    expect(plain.join("")).toBe(spans.map((s) => s.text).join(""));
    for (const [index, text] of plain.entries()) {
      expect(chunks[index].lineLengths).toEqual(
        chunks[index].runs.map((run) => run.pieces.map((p) => p.text).join("")).join("").split("\n").map((line) => line.length),
      );
      if (index < plain.length - 1) expect(text.endsWith("\n")).toBe(true);
    }
  });
});

describe("the preview budget", () => {
  it("charges the file size, refuses past the limit and is back to 0 after a clear", async () => {
    const budget = new PreviewBudget(async (url) => url.slice(0, 10));
    await expect(budget.admitPreview("data:a", 200_000_000)).resolves.toBe("data:a");
    await expect(budget.admitPreview("data:b", 68_435_456)).resolves.toBe("data:b");
    expect(budget.used).toBe(PREVIEW_LIMIT_BYTES);
    await expect(budget.admitPreview("data:c", 1)).rejects.toThrow(PREVIEW_LIMIT_REACHED);
    await expect(budget.admitPreview("data:d", 0)).resolves.toBe("data:d");
    expect(budget.count).toBe(3);
    budget.clearPreviews();
    expect([budget.used, budget.count]).toEqual([0, 0]);
    await expect(budget.admitPreview("data:e", 268_435_456)).resolves.toBe("data:e");
  });

  it("takes the charge back when the redraw fails, and refuses a size that is no number", async () => {
    const budget = new PreviewBudget(async () => {
      throw new Error("bad Base64");
    });
    await expect(budget.admitPreview("data:x", 100)).rejects.toThrow("bad Base64");
    expect(budget.used).toBe(0);
    await expect(budget.admitPreview("data:x", Number.NaN)).rejects.toThrow();
    await expect(budget.admitPreview("data:x", -5)).rejects.toThrow();
    expect(budget.used).toBe(0);
  });

  it("holds equal images of two changes as two previews, each refunded once", async () => {
    const budget = new PreviewBudget(async (url) => url);
    const same = "data:image/png;base64,AAAA";
    expect(await budget.admitPreview(same, 100, "turn-1")).toBe(same);
    expect(await budget.admitPreview(same, 100, "turn-2")).toBe(same);
    expect([budget.used, budget.count]).toEqual([200, 2]);
    budget.release("turn-1");
    expect([budget.used, budget.count]).toEqual([100, 1]);
    budget.release("turn-1");
    expect(budget.used).toBe(100);
    budget.release("turn-2");
    expect([budget.used, budget.count]).toEqual([0, 0]);
  });

  it("lets a redraw that ends after a clear record nothing and refund nothing into the new account", async () => {
    const { held, shrink } = heldShrink();
    const budget = new PreviewBudget(shrink);
    const stale = budget.admitPreview("data:old", 1000, "t1");
    expect(budget.used).toBe(1000);
    budget.clearPreviews();
    const fresh = budget.admitPreview("data:new", 300, "t2");
    expect(budget.used).toBe(300);
    held[0].finish();
    await expect(stale).rejects.toThrow(PREVIEW_DISCARDED);
    expect([budget.used, budget.count]).toEqual([300, 0]);
    held[1].finish();
    await expect(fresh).resolves.toBe("shrunk:data:new");
    expect([budget.used, budget.count]).toEqual([300, 1]);
  });

  it("lets a redraw that fails after a clear leave the new account alone", async () => {
    const { held, shrink } = heldShrink();
    const budget = new PreviewBudget(shrink);
    const stale = budget.admitPreview("data:old", 1000);
    budget.clearPreviews();
    const fresh = budget.admitPreview("data:new", 300);
    held[0].fail(new Error("decode"));
    await expect(stale).rejects.toThrow("decode");
    expect(budget.used).toBe(300);
    held[1].finish();
    await fresh;
    expect([budget.used, budget.count]).toEqual([300, 1]);
  });

  it("gives back the charge of a redraw whose turn was dropped before it ended", async () => {
    const { held, shrink } = heldShrink();
    const budget = new PreviewBudget(shrink);
    const kept = budget.admitPreview("data:kept", 50, "t1");
    const late = budget.admitPreview("data:late", 70, "t1");
    held[0].finish();
    await kept;
    budget.release("t1");
    expect(budget.used).toBe(70);
    held[1].finish();
    await expect(late).rejects.toThrow(PREVIEW_DISCARDED);
    expect([budget.used, budget.count]).toEqual([0, 0]);
  });
});

describe("shrinking outside a drawing engine", () => {
  it.each([
    ["a short address", "data:image/png;base64,AAAA"],
    ["a long address of another form", `data:image/png,${"A".repeat(SHRINK_FROM_CHARS)}`],
    ["a long address with a parameter", `data:image/png;charset=x;base64,${"A".repeat(SHRINK_FROM_CHARS)}`],
    ["a long address of bytes that are no image", `data:image/png;base64,${"AAAA".repeat(SHRINK_FROM_CHARS / 4)}`],
  ])("keeps %s", async (_, url) => {
    await expect(shrinkImageDataUrl(url)).resolves.toBe(url);
  });

  it("fails on Base64 that does not decode", async () => {
    await expect(shrinkImageDataUrl(`data:image/png;base64,${"*".repeat(SHRINK_FROM_CHARS)}`)).rejects.toThrow();
  });
});

describe("work with a few in flight", () => {
  it("answers in item order and never runs more than the limit at once", async () => {
    let running = 0;
    let most = 0;
    const results = await mapLimited([5, 1, 4, 2, 3], 2, async (n) => {
      running++;
      most = Math.max(most, running);
      for (let i = 0; i < n; i++) await Promise.resolve();
      running--;
      return n * 10;
    });
    expect(results).toEqual([50, 10, 40, 20, 30]);
    expect(most).toBe(2);
    expect(await mapLimited([], 2, async (n: number) => n)).toEqual([]);
  });
});

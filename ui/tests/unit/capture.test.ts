import { describe, expect, it } from "vitest";
import {
  captureButtonLabel,
  headerItemCount,
  headerPaths,
  headerTitle,
  isNewerProgress,
  localizeDisplayName,
  sourceKind,
} from "../../src/capture/capture";
import { formatBytes } from "../../src/format";
import { languageEntry, translatorFor } from "../../src/i18n";
import type { CaptureProgress, CaptureResult } from "../../src/records";

const en = translatorFor(languageEntry("en"));
const de = translatorFor(languageEntry("de"));
const report = (captureId: number, sequence: number, phase = "copying") =>
  ({ captureId, sequence, phase }) as CaptureProgress;
const capture = (fields: Partial<CaptureResult>): CaptureResult =>
  ({ captureId: 1, captureKind: "files", displayName: "", byteLength: 0, ...fields }) as CaptureResult;

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1535, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.0 GB"],
    [2147483648, "2.0 GB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("isNewerProgress", () => {
  it.each([
    ["the first report", null, report(1, 1), true],
    ["a higher sequence", report(2, 3), report(2, 4), true],
    ["the same sequence", report(2, 3), report(2, 3), false],
    ["a lower sequence", report(2, 3), report(2, 2), false],
    ["a newer capture with a low sequence", report(2, 9), report(3, 1), true],
    ["an older capture", report(3, 1), report(2, 9), false],
    ["ids compared as numbers", report(9, 1), report(10, 1), true],
  ])("%s", (_, last, next, newer) => expect(isNewerProgress(last, next)).toBe(newer));
});

describe("localizeDisplayName", () => {
  it.each([
    ["3 items · Reports", en, "3 items · Reports"],
    ["1 items · Reports", en, "1 item · Reports"],
    ["1 items · Reports", de, de("clipboard.namedItems", { count: 1, name: "Reports" })],
    ["Reports · isolated Agent sandbox", en, "Reports · isolated workspace"],
    ["x items · Reports", en, "x items · Reports"],
    [" · isolated Agent sandbox", en, " · isolated Agent sandbox"],
    ["3 items · ", en, "3 items · "],
    ["Mail — Inbox", en, "Mail — Inbox"],
  ])("%j", (name, t, shown) => expect(localizeDisplayName(name, t)).toBe(shown));
});

describe("the task header", () => {
  const image = capture({ primaryContentKind: "image", primaryPath: "shots/today/screen.png", filePaths: ["shots/today/screen.png"] });
  const text = capture({ captureKind: "selection", displayName: "Mail — Inbox", byteLength: 5 });
  const files = capture({ displayName: "2 items · Docs", filePaths: ["Docs/a.md", "Docs/b.md"], selectedPaths: ["a.md", "b.md"] });
  const selectedOnly = capture({ displayName: "Docs · isolated Agent sandbox", selectedPaths: ["."] });

  it.each([
    ["an image names its file", image, false, "screen.png", "image"],
    ["copied text is always Copied text", text, false, "Copied text", "clipboard"],
    ["files show their localised name", files, false, "2 items · Docs", "files"],
    ["the sandbox form", selectedOnly, false, "Docs · isolated workspace", "files"],
    ["no task while a capture runs", null, true, "Reading clipboard…", "clipboard"],
    ["no task", null, false, "Copy something, then open Corvane", "clipboard"],
  ])("%s", (_, given, active, title, kind) => {
    expect(headerTitle(given, active, en)).toBe(title);
    expect(sourceKind(given)).toBe(kind);
  });

  it.each([
    ["copied text", text, 1, []],
    ["file paths first", files, 2, ["Docs/a.md", "Docs/b.md"]],
    ["selected paths without file paths", selectedOnly, 1, ["."]],
    ["empty file paths fall back to the selection", capture({ filePaths: [], selectedPaths: ["x"] }), 0, ["x"]],
    ["nothing listed", capture({}), 0, []],
  ])("counts and lists %s", (_, given, count, paths) => {
    expect(headerItemCount(given)).toBe(count);
    expect(headerPaths(given)).toEqual(paths);
  });

  it.each([
    ["an active report names its phase", true, report(1, 1, "scanning"), [], "Checking files…"],
    ["a final report reads the clipboard", true, report(1, 2, "completed"), [], "Reading clipboard…"],
    ["no report yet", true, null, [], "Reading clipboard…"],
    ["idle with turns", false, null, [{}], "New Task"],
    ["idle without turns", false, null, [], "Use Current Clipboard"],
  ])("button: %s", (_, captureActive, captureProgress, turns, label) => {
    expect(captureButtonLabel({ captureActive, captureProgress, turns }, en)).toBe(label);
  });
});

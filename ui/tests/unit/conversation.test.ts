import { afterEach, describe, expect, it, vi } from "vitest";
import {
  extractDiagnostic,
  promptFor,
  settleRunningTools,
  settleTool,
  TextDeltaBuffer,
  toolArgumentLabel,
  type ConversationTurn,
  type ToolActivity,
} from "../../src/conversation/agent";
import { popoverPlacement, toolDisplayName, turnStatusLine } from "../../src/conversation/display";
import { languageEntry, translatorFor } from "../../src/i18n";
import { keptPickerKey, pickerOptions, storedPickerValue } from "../../src/picker";
import { readyModels, writerModel } from "../support/shell";

const en = translatorFor(languageEntry("en"));

afterEach(() => vi.useRealTimers());

describe("toolArgumentLabel", () => {
  it.each([
    ["read_file", { path: "  docs/a b.md \n more " }, "docs/a b.md more"],
    ["read_file", { command: "cat x" }, null],
    ["read_file", { path: "   ", filePath: "b.md" }, "b.md"],
    ["read_file", { path: 3, file_path: "c.md" }, "c.md"],
    ["bash", { cmd: "ls", command: "npm test" }, "npm test"],
    ["bash", { code: "print(1)" }, "print(1)"],
    ["use_model", { outputPath: "out.png", modelId: "img-1" }, "img-1"],
    ["use_model", { instruction: "draw\ta cat" }, "draw a cat"],
    ["search_web", { query: "x", cmd: "go" }, "go"],
    ["search_web", { file_path: "x" }, null],
    ["read_file", ["path"], null],
    ["read_file", "path", null],
    ["read_file", null, null],
    ["read_file", { path: " \n\t " }, null],
  ])("%s %j", (name, args, label) => expect(toolArgumentLabel(name, args)).toBe(label));
});

describe("toolDisplayName", () => {
  it.each([
    ["bash", "Command"],
    ["read_file", "Read file"],
    ["edit_document", "Edit document"],
    ["use_model", "Use model"],
    ["search_web", "Search Web"],
    ["run-tests", "Run-Tests"],
    ["fetch2url", "Fetch2url"],
    ["über_tool", "üBer Tool"],
  ])("%s shows %s", (name, shown) => expect(toolDisplayName(name, en)).toBe(shown));
});

const tool = (id: string, state: ToolActivity["state"], name = "read_file"): ToolActivity => ({
  id, name, label: null, state, preview: null,
});
const turn = (fields: Partial<ConversationTurn>): ConversationTurn => ({
  id: "t", instruction: "", response: "", tools: [], results: [], imagePreviews: {}, state: "running", ...fields,
});

describe("turnStatusLine", () => {
  it.each([
    ["stopping wins on the last turn", turn({ tools: [tool("1", "running")] }), true, true, "Stopping…"],
    ["an older turn ignores stopping", turn({ tools: [tool("1", "running")] }), false, true, "Running Read file…"],
    ["the first running tool", turn({ tools: [tool("1", "done", "bash"), tool("2", "running", "list_dir"), tool("3", "running")] }),
      true, false, "Running List folder…"],
    ["a running tool before the phase", turn({ phase: "thinking", tools: [tool("1", "running")] }), true, false, "Running Read file…"],
    ["thinking", turn({ phase: "thinking" }), true, false, "Thinking…"],
    ["reviewing", turn({ phase: "reviewing" }), true, false, "Checking the task results…"],
    ["responding", turn({ phase: "responding" }), true, false, "Writing the response…"],
    ["an unlabelled phase with tools", turn({ phase: "planning", tools: [tool("1", "done")] }), true, false, "Working…"],
    ["nothing yet", turn({}), true, false, "Understanding your request…"],
  ])("%s", (_, given, last, stopping, line) => expect(turnStatusLine(given, last, stopping, en)).toBe(line));
});

describe("settling tools", () => {
  const tools = [tool("a", "running"), tool("b", "done"), tool("c", "running")];
  it("settles only the running tool of that id", () => {
    expect(settleTool(tools, "a", true).map((t) => t.state)).toEqual(["failed", "done", "running"]);
    expect(settleTool(tools, "b", true).map((t) => t.state)).toEqual(["running", "done", "running"]);
    expect(settleTool(tools, "c", false).map((t) => t.state)).toEqual(["running", "done", "done"]);
  });
  it("settles every running tool", () => {
    expect(settleRunningTools(tools, "cancelled").map((t) => t.state)).toEqual(["cancelled", "done", "cancelled"]);
  });
});

describe("extractDiagnostic", () => {
  it.each([
    ["a runtime start failure the mapper rewrites",
      "AGENT_RUNTIME_START_FAILED: The embedded Corvane Agent runtime could not be started: ENOENT", true],
    ["a lost process", "AGENT_PROCESS_EXITED: Corvane lost the internal Agent output pipe: EOF", true],
    ["a matching word the mapper leaves as it is", "WSL is not a thing here", false],
    ["an unrelated failure", "Provider rejected the key", false],
    ["blank", "   ", false],
  ])("%s", (_, error, kept) => {
    expect(extractDiagnostic(error, en)).toBe(kept ? error.trim() : null);
  });

  it("keeps the last 8,000 characters", () => {
    const error = `AGENT_PROCESS_EXITED: ${"x".repeat(9000)}end`;
    const diagnostic = extractDiagnostic(error, en)!;
    expect(diagnostic).toHaveLength(8000);
    expect(diagnostic.endsWith("end")).toBe(true);
  });
});

describe("the specialist prompt", () => {
  const configured = (modelId: string) => ({ source: "configured", modelId, capability: "chat" });
  it("names a configured specialist before the instruction, word for word", () => {
    expect(promptFor("Shorten it", configured('writer "two"'), "agent")).toBe(
      'The user selected the chat specialist with modelId "writer \\"two\\"" in the Corvane message box. ' +
        "Prefer that specialist when it fits the request, while retaining access to every other tool and model " +
        "needed to complete the task well.\n\nShorten it",
    );
  });
  it.each([
    ["the agent model itself", configured("agent")],
    ["a cloud choice", { source: "cloud", modelId: "gpt", capability: "chat" }],
    ["no choice", undefined],
  ])("sends the instruction alone for %s", (_, option) => expect(promptFor("Shorten it", option, "agent")).toBe("Shorten it"));
});

describe("the tool popover's placement", () => {
  it.each([
    ["below with room", { left: 100, top: 100, bottom: 120 }, 1000, 800,
      { left: 100, width: 420, top: 126, maxHeight: 360 }],
    ["above when little room below and more above", { left: 100, top: 500, bottom: 520 }, 1000, 700,
      { left: 100, width: 420, bottom: 206, maxHeight: 360 }],
    ["below when 220 px fit even with more above", { left: 100, top: 600, bottom: 620 }, 1000, 858,
      { left: 100, width: 420, top: 626, maxHeight: 220 }],
    ["narrow window and a trigger at the right edge", { left: 500, top: 50, bottom: 70 }, 400, 440,
      { left: 12, width: 376, top: 76, maxHeight: 352 }],
    ["a trigger left of the margin", { left: 2, top: 50, bottom: 70 }, 1000, 800,
      { left: 12, width: 420, top: 76, maxHeight: 360 }],
    ["the room above caps the height", { left: 100, top: 200, bottom: 380 }, 1000, 400,
      { left: 100, width: 420, bottom: 206, maxHeight: 182 }],
  ])("%s", (_, rect, width, height, placement) => expect(popoverPlacement(rect, width, height)).toEqual(placement));
});

describe("TextDeltaBuffer", () => {
  it("appends the first piece at once and later pieces in one piece every 40 ms", () => {
    vi.useFakeTimers();
    const appended: Array<[string, string]> = [];
    const buffer = new TextDeltaBuffer((owner, text) => appended.push([owner, text]));
    buffer.push("t1", "a");
    buffer.push("t1", "b");
    buffer.push("t1", "c");
    expect(appended).toEqual([["t1", "a"]]);
    vi.advanceTimersByTime(39);
    expect(appended).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(appended).toEqual([["t1", "a"], ["t1", "bc"]]);
    vi.advanceTimersByTime(40);
    buffer.push("t1", "d");
    expect(appended.at(-1)).toEqual(["t1", "d"]);
    buffer.push("t1", "e");
    buffer.flush();
    expect(appended.at(-1)).toEqual(["t1", "e"]);
    buffer.push("t1", "f");
    expect(appended.at(-1)).toEqual(["t1", "f"]);
  });

  it("drops a previous owner's pending text and ignores empty pieces", () => {
    vi.useFakeTimers();
    const appended: Array<[string, string]> = [];
    const buffer = new TextDeltaBuffer((owner, text) => appended.push([owner, text]));
    buffer.push("t1", "a");
    buffer.push("t1", "lost");
    buffer.push("t2", "b");
    buffer.push("", "x");
    buffer.push("t2", "");
    vi.advanceTimersByTime(100);
    expect(appended).toEqual([["t1", "a"], ["t2", "b"]]);
    buffer.push("t2", "c");
    buffer.push("t2", "gone");
    buffer.reset();
    vi.advanceTimersByTime(100);
    expect(appended.at(-1)).toEqual(["t2", "c"]);
  });
});

describe("the picker's options", () => {
  const catalog = {
    models: [
      { id: "gpt", name: "GPT", provider: "OpenAI", capability: "chat" },
      { id: "qwen-max", name: "Qwen", provider: "Alibaba", capability: "chat" },
      { id: "flux", name: "Flux", provider: "Black Forest", capability: "image" },
    ],
    preferences: { chatModelId: "gpt", imageModelId: "flux" },
    credits: 10,
  };
  const settings = {
    ...readyModels,
    models: [
      ...readyModels.models,
      writerModel,
      { ...writerModel, id: "painter", capability: "image" },
      { ...writerModel, id: "idle", ready: false },
      { ...writerModel, id: "cloudy", kind: "corvane-cloud", capability: "text" },
    ],
  };

  it("lists cloud chat models, then ready configured models, the agent under its model name", () => {
    const options = pickerOptions(catalog, settings, false, "en");
    expect(options.map((o) => [o.key, o.name, o.source, o.disabled])).toEqual([
      ["cloud:chat:gpt", "GPT", "cloud", false],
      ["cloud:chat:qwen-max", "Qwen", "cloud", false],
      ["configured:agent:agent", "gpt", "configured", false],
      ["configured:text:writer", "Writer", "configured", false],
    ]);
    expect(pickerOptions(catalog, settings, true, "zh").map((o) => [o.key, o.disabled])).toEqual([
      ["cloud:chat:qwen-max", true],
      ["configured:agent:agent", false],
      ["configured:text:writer", false],
    ]);
  });

  it("keeps a usable choice and follows a moved cloud preference", () => {
    const options = pickerOptions(catalog, settings, false, "en");
    const prefs = catalog.preferences;
    expect(keptPickerKey(options, "configured:text:writer", prefs, { chatModelId: "qwen-max" })).toBe("configured:text:writer");
    expect(keptPickerKey(options, "cloud:chat:qwen-max", prefs, prefs)).toBe("cloud:chat:qwen-max");
    expect(keptPickerKey(options, "cloud:chat:qwen-max", prefs, { chatModelId: "qwen-max" })).toBe("cloud:chat:gpt");
    expect(keptPickerKey(options, "missing", null, null)).toBe("cloud:chat:gpt");
    const blocked = pickerOptions(catalog, settings, true, "en");
    expect(keptPickerKey(blocked, "cloud:chat:gpt", prefs, prefs)).toBe("configured:agent:agent");
  });

  it("stores configured choices only", () => {
    expect(storedPickerValue("configured:text:writer")).toBe("configured:text:writer");
    expect(storedPickerValue("cloud:chat:gpt")).toBeNull();
  });
});

// The command map in core.ts: a misspelt command, a missing argument or arguments of another shape
// fail the typecheck, and the answer's type follows the command.
import { resolve } from "node:path";
import ts from "typescript";
import { beforeAll, describe, expect, it } from "vitest";
import { invoke } from "../../src/core";

// The typecheck (tsc -p tsconfig.test.json) verifies these lines: each must be an error, or the
// directive above it is one. They are never run.
export function refusedByTheTypecheck(): void {
  // @ts-expect-error a command the core does not have
  void invoke("get_ai_model");
  // @ts-expect-error an argument misspelt
  void invoke("set_workspace_access", { enable: true });
  // @ts-expect-error a required argument missing
  void invoke("undo_last");
  // @ts-expect-error an argument of another type
  void invoke("cancel_capture", { captureId: "7" });
  // @ts-expect-error an argument for a command that takes none
  void invoke("get_ai_models", { force: true });
}

const uiDir = resolve(__dirname, "../..");
const header = 'import { invoke } from "../../src/core";\nexport async function use() {\n';

const accepted = `${header}
  const access: { enabled: boolean; noticeShown: boolean } = await invoke("set_workspace_access", { enabled: true });
  const models: { ready: boolean } = await invoke("get_ai_models");
  const progress: { captureId: number } | null = await invoke("get_capture_progress", {});
  const copied: string | null = await invoke("export_review_copy", { path: "a", source: "original", action: "open", expectedHash: null });
  return [access, models, progress, copied];
}`;

const refused: [string, string, RegExp][] = [
  ["a misspelt command", `await invoke("get_ai_model");`, /"get_ai_model"/],
  ["a misspelt argument", `await invoke("set_workspace_access", { enable: true });`, /enable/],
  ["a missing argument object", `await invoke("start_agent");`, /Expected 2 arguments/],
  ["a missing argument", `await invoke("start_agent", { prompt: "p" });`, /runId/],
  ["an argument of another type", `await invoke("set_selected_model", { value: 3 });`, /number/],
  ["a review copy from a side that does not exist", `await invoke("get_image_preview", { path: "a", source: "copy" });`, /"copy"/],
  ["an answer taken for another type", `const text: string = await invoke("get_ai_models");\nreturn text;`, /ModelSettingsState/],
];

/**
 * The typecheck's errors in each fixture, all compiled in one program as modules of the tests
 * beside the real core.ts, with the tests' compiler options.
 */
function typeErrors(fixtures: string[]): string[][] {
  const config = ts.readConfigFile(resolve(uiDir, "tsconfig.test.json"), ts.sys.readFile);
  const { options } = ts.parseJsonConfigFileContent(config.config, ts.sys, uiDir);
  const names = fixtures.map((_, index) => resolve(uiDir, `tests/unit/command-fixture-${index}.ts`));
  const sources = new Map(names.map((name, index) => [name, fixtures[index]]));
  const host = ts.createCompilerHost(options);
  const readFile = host.readFile.bind(host);
  const getSourceFile = host.getSourceFile.bind(host);
  host.fileExists = (name) => sources.has(name) || ts.sys.fileExists(name);
  host.readFile = (name) => sources.get(name) ?? readFile(name);
  host.getSourceFile = (name, language, ...rest) => {
    const source = sources.get(name);
    return source !== undefined ? ts.createSourceFile(name, source, language) : getSourceFile(name, language, ...rest);
  };
  const program = ts.createProgram(names, options, host);
  return names.map((name) =>
    ts
      .getPreEmitDiagnostics(program, program.getSourceFile(name))
      .map((diagnostic) => ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n")),
  );
}

describe("the command map", () => {
  let errors: string[][] = [];
  beforeAll(() => {
    errors = typeErrors([accepted, ...refused.map(([, line]) => `${header}${line}\n}`)]);
  }, 120_000);

  it("accepts the commands as the page calls them and types their answers", () => {
    expect(errors[0]).toEqual([]);
  });

  it.each(refused.map((entry, index) => [...entry, index + 1] as const))("refuses %s", (_, __, message, index) => {
    expect(errors[index]).toHaveLength(1);
    expect(errors[index][0]).toMatch(message);
  });
});

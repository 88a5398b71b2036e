import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

// The page's modules form no import circle: a type-only import or a re-export counts as an import,
// since either ties the two modules' shapes together.

const root = resolve(__dirname, "../../src");
const extensions = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

/** The module files under `dir`, relative to it, with their text. */
function sourcesUnder(dir: string): Map<string, string> {
  const files = new Map<string, string>();
  const walk = (at: string) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name)) files.set(relative(dir, path), readFileSync(path, "utf8"));
    }
  };
  walk(dir);
  return files;
}

/** The files among `files` that `file` imports by a relative specifier. */
function importsOf(file: string, text: string, files: ReadonlyMap<string, string>): string[] {
  const found: string[] = [];
  for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
    if (!fileName.startsWith(".")) continue;
    const base = join(dirname(file), fileName);
    const target = extensions.map((extension) => base + extension).find((candidate) => files.has(candidate));
    if (target !== undefined) found.push(target);
  }
  return found;
}

/** Every import circle, each as the list of its files starting and ending at the same one. */
function importCircles(files: ReadonlyMap<string, string>): string[][] {
  const graph = new Map([...files].map(([file, text]) => [file, importsOf(file, text, files)]));
  const circles: string[][] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (file: string) => {
    const open = path.indexOf(file);
    if (open >= 0) {
      circles.push([...path.slice(open), file]);
      return;
    }
    if (done.has(file)) return;
    path.push(file);
    for (const next of graph.get(file) ?? []) visit(next);
    path.pop();
    done.add(file);
  };
  for (const file of [...graph.keys()].sort()) visit(file);
  return circles;
}

describe("import circles", () => {
  it("finds none among the page's modules", () => {
    const files = sourcesUnder(root);
    expect(files.has("main.tsx")).toBe(true);
    expect(importCircles(files).map((circle) => circle.join(" -> "))).toEqual([]);
  });

  it.each([
    ["a value import", 'import { b } from "./b";', 'import { a } from "./a";', true],
    ["a type-only import", 'import type { B } from "./b";', 'import { a } from "./a";', true],
    ["a re-export", 'export { b } from "./b";', 'export * from "./a";', true],
    ["a folder's index", 'import { b } from "./lib";', 'import { a } from "../a";', true],
    ["a side-effect import", 'import "./b";', 'import { a } from "./a";', true],
    ["one direction only", 'import { b } from "./b";', 'import { c } from "./c";', false],
    ["a package of the same name", 'import { b } from "./b";', 'import { a } from "a";', false],
  ])("%s", (_, fromA, back, circle) => {
    const target = fromA.includes("./lib") ? "lib/index.ts" : "b.ts";
    const files = new Map([
      ["a.ts", fromA],
      [target, back],
      ["c.ts", ""],
    ]);
    expect(importCircles(files).length > 0).toBe(circle);
  });

  it("names every file of a longer circle", () => {
    const files = new Map([
      ["shell/controller.ts", 'import { ok } from "../review/operations";'],
      ["review/operations.ts", 'import type { View } from "./views";'],
      ["review/views.tsx", 'import type { Controller } from "../shell/controller";'],
    ]);
    expect(importCircles(files)).toEqual([
      ["review/operations.ts", "review/views.tsx", "shell/controller.ts", "review/operations.ts"],
    ]);
  });
});

// The core's texts that the page recognises, found word for word among the string literals of the
// core's sources: a text reworded in the core (or in the page) alone fails here, as a renamed
// command fails the command map's test.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import * as coreTexts from "../../src/coreTexts";
import { exactCodes, fixedSentences, mapError } from "../../src/errors";
import { languageEntry, translatorFor } from "../../src/i18n";
import { reviewCopyCodes } from "../../src/review/review";

const coreDir = resolve(__dirname, "../../../src");

/** Every string literal of the core's C++ sources, unescaped. */
function coreLiterals(): Set<string> {
  const literals = new Set<string>();
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.(cpp|h)$/.test(entry.name)) {
        for (const match of readFileSync(path, "utf8").matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) {
          literals.add(match[1].replace(/\\(["\\])/g, "$1"));
        }
      }
    }
  };
  walk(coreDir);
  return literals;
}

const literals = coreLiterals();
const { inputLimitPart, rootLimitPart, modelRefusals, ...pieces } = coreTexts;

describe("the core's texts the page matches", () => {
  it.each([
    ...Object.entries(modelRefusals).map(([name, text]) => [`the refusal ${name}`, text]),
    ...Object.entries(pieces).map(([name, text]) => [name, text]),
    ...Object.keys(fixedSentences).map((text) => ["an outcome sentence", text]),
    ...Object.keys(exactCodes).map((code) => ["a capture code", code]),
    ...Object.keys(reviewCopyCodes).map((code) => ["a review-copy code", code]),
  ])("%s is written by the core: %j", (_, text) => {
    expect(literals.has(text as string)).toBe(true);
  });

  it.each([inputLimitPart, rootLimitPart])("the part %j is in a text of the core", (part) => {
    expect([...literals].some((literal) => literal.includes(part))).toBe(true);
  });

  it("shows every refusal of a model setup in the page's language", () => {
    const de = translatorFor(languageEntry("de"));
    for (const text of [...Object.values(modelRefusals), `${coreTexts.keyMissingLead}Writer`, `/tmp/x${coreTexts.pathMissingTail}`]) {
      const shown = mapError(text, de);
      expect(shown.english, text).toBe(false);
      expect(shown.text, text).not.toBe(text);
    }
  });
});

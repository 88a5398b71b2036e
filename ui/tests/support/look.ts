// Screenshots of the page kept as references: a fixed font set, and a comparison that tolerates
// a little anti-aliasing noise but not a changed look.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";

export const referenceDir = resolve(__dirname, "../browser/references/chromium");
export const updateReferences = process.env.CORVANE_UPDATE_REFERENCES === "1";

/**
 * A fontconfig file that offers only the DejaVu families (fonts-dejavu-core, installed by
 * scripts/setup), so the page draws with the same fonts on every machine.
 */
export function pinnedFontConfig(): string {
  const dir = mkdtempSync(join(tmpdir(), "corvane-fonts-"));
  const file = join(dir, "fonts.conf");
  writeFileSync(
    file,
    `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>${dir}/cache</cachedir>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>
`,
  );
  return file;
}

export interface Difference {
  sameSize: boolean;
  differing: number;
  total: number;
}

// A pixel differs when a channel is off by more than this (anti-aliasing stays below it).
const CHANNEL_TOLERANCE = 40;
// A look matches while at most this share of its pixels differ.
export const DIFFERING_SHARE = 0.001;

const comparers = new WeakMap<Browser, Promise<Page>>();

/** Compares two PNG images pixel by pixel in a blank page of the browser (one page per browser). */
export async function compareImages(browser: Browser, actual: Buffer, expected: Buffer): Promise<Difference> {
  if (!comparers.has(browser)) comparers.set(browser, browser.newPage());
  const page = await comparers.get(browser)!;
  return page.evaluate(
    async ([a, b, tolerance]) => {
      const decode = async (base64: string) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext("2d")!;
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const [one, two] = await Promise.all([decode(a as string), decode(b as string)]);
      const total = one.width * one.height;
      if (one.width !== two.width || one.height !== two.height) return { sameSize: false, differing: total, total };
      let differing = 0;
      for (let i = 0; i < one.data.length; i += 4) {
        if (
          Math.abs(one.data[i] - two.data[i]) > (tolerance as number) ||
          Math.abs(one.data[i + 1] - two.data[i + 1]) > (tolerance as number) ||
          Math.abs(one.data[i + 2] - two.data[i + 2]) > (tolerance as number)
        )
          differing++;
      }
      return { sameSize: true, differing, total };
    },
    [actual.toString("base64"), expected.toString("base64"), CHANNEL_TOLERANCE] as const,
  );
}

const failedDir = join(tmpdir(), "corvane-look-failures");

/**
 * Checks a screenshot against its kept reference. With CORVANE_UPDATE_REFERENCES=1 it becomes
 * the reference instead (look at it first). Answers a problem text, or null when it matches.
 */
export async function matchReference(browser: Browser, name: string, shot: Buffer): Promise<string | null> {
  const file = join(referenceDir, `${name}.png`);
  if (updateReferences) {
    mkdirSync(referenceDir, { recursive: true });
    writeFileSync(file, shot);
    return null;
  }
  mkdirSync(failedDir, { recursive: true });
  if (!existsSync(file)) {
    writeFileSync(join(failedDir, `${name}.png`), shot);
    return `${name}: no reference; the shot is in ${failedDir} (keep it with CORVANE_UPDATE_REFERENCES=1 once it looks right)`;
  }
  const difference = await compareImages(browser, shot, readFileSync(file));
  if (difference.sameSize && difference.differing <= difference.total * DIFFERING_SHARE) return null;
  writeFileSync(join(failedDir, `${name}.png`), shot);
  return (
    `${name}: ${difference.sameSize ? `${difference.differing} of ${difference.total} pixels differ` : "another size"}` +
    ` from ${file}; the new shot is in ${failedDir} (keep it with CORVANE_UPDATE_REFERENCES=1 if the change is meant)`
  );
}

/** Every class name used in the document, and every class name some rule of the page's style sheets names. */
export const classUseScript = () => {
  const used = new Set<string>();
  for (const element of Array.from(document.querySelectorAll("[class]"))) {
    for (const name of Array.from(element.classList)) used.add(name);
  }
  const styled = new Set<string>();
  const visit = (rules: CSSRuleList) => {
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSStyleRule) {
        for (const match of rule.selectorText.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) styled.add(match[1]);
      }
      if ("cssRules" in rule && (rule as CSSGroupingRule).cssRules) visit((rule as CSSGroupingRule).cssRules);
    }
  };
  for (const sheet of Array.from(document.styleSheets)) visit(sheet.cssRules);
  return { used: [...used].sort(), styled: [...styled].sort() };
};

// Classes with no look of their own, and those the libraries add.
const unstyled = new Set(["startup-gate", "storage-preference", "about-preference", "turn-activity", "lucide", "hljs"]);
const libraryPatterns = [/^lucide-/, /^hljs-/, /^language-/, /^contains-task-list$/, /^task-list-item$/, /^footnotes$/, /^data-footnote/, /^sr-only$/];

export function classesWithoutRule(used: string[], styled: string[]): string[] {
  const rules = new Set(styled);
  return used.filter((name) => !rules.has(name) && !unstyled.has(name) && !libraryPatterns.some((p) => p.test(name)));
}

// The browser rig: the built page served over loopback HTTP with the start page's security
// policy, Debian's chromium driven by playwright-core, and the fake core bundled into the page.
import { buildSync } from "esbuild";
import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";

export const uiDir = resolve(__dirname, "../..");
/** The built page: the build directory's copy when ctest runs the suite, ui/dist by hand. */
export const distDir = process.env.CORVANE_UI_DIST || join(uiDir, "dist");
const chromiumPath = process.env.CORVANE_CHROMIUM ?? "/usr/bin/chromium";

// The start page's policy, with this shell's own scheme names for the command and file origins.
export const contentSecurityPolicy = [
  "default-src 'self'",
  "connect-src 'self' cvipc: http://ipc.localhost https://cloud.corvane.app http://localhost:3000",
  "img-src 'self' cvasset: http://asset.localhost data:",
  "style-src 'self' 'unsafe-inline'",
].join("; ");

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

export interface PageServer {
  url: string;
  close(): Promise<void>;
}

/** Serves dist like the shell: known assets by type, every other path the start page with the policy. */
export async function servePage(root = distDir): Promise<PageServer> {
  if (!existsSync(join(root, "index.html"))) throw new Error(`${root} has no built page; run npm run build`);
  const server: Server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(root, path);
    const asset = path !== "/" && file.startsWith(root) && existsSync(file) && extname(file) in types;
    if (asset && extname(file) !== ".html") {
      response.writeHead(200, { "Content-Type": types[extname(file)] });
      response.end(readFileSync(file));
      return;
    }
    response.writeHead(200, { "Content-Type": "text/html", "Content-Security-Policy": contentSecurityPolicy });
    response.end(readFileSync(join(root, "index.html")));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export function launchChromium(options: { env?: Record<string, string> } = {}): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    env: options.env ? ({ ...process.env, ...options.env } as Record<string, string>) : undefined,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/** The served page and a chromium shared by one test file: started before its tests, closed after. */
export function pageRig(options: { env?: Record<string, string> } = {}): { server: PageServer; browser: Browser } {
  const rig = {} as { server: PageServer; browser: Browser };
  beforeAll(async () => {
    rig.server = await servePage();
    rig.browser = await launchChromium(options);
  });
  afterAll(async () => {
    await rig.browser?.close();
    await rig.server?.close();
  });
  return rig;
}

let fakeCoreBundle: string | undefined;

/** The fake core as a script that defines window.__fake (a FakeCore) without installing it. */
export function fakeCoreScript(): string {
  fakeCoreBundle ??= buildSync({
    entryPoints: [join(uiDir, "tests/support/fakeCore.ts")],
    bundle: true,
    write: false,
    format: "iife",
    globalName: "__fakeCoreModule",
    target: "es2022",
  }).outputFiles[0].text;
  return fakeCoreBundle;
}

export interface PageProblems {
  violations: string[];
  errors: string[];
}

/**
 * Opens the page in a fresh context. `setup` runs in the page before its script, with `fake`
 * (a FakeCore) in scope; it decides whether and how the bridge is installed.
 */
export async function openPage(
  browser: Browser,
  url: string,
  setup: string | null,
  options: { locale?: string; viewport?: { width: number; height: number }; beforeLoad?: (page: Page) => Promise<void> } = {},
): Promise<{ context: BrowserContext; page: Page; problems: PageProblems }> {
  const context = await browser.newContext({ locale: options.locale ?? "en-US", viewport: options.viewport });
  const page = await context.newPage();
  await options.beforeLoad?.(page);
  const problems: PageProblems = { violations: [], errors: [] };
  await page.exposeFunction("__reportViolation", (text: string) => problems.violations.push(text));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.violations.push(message.text());
  });
  page.on("pageerror", (error) => problems.errors.push(String(error)));
  await page.addInitScript(`
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__reportViolation(event.violatedDirective + " " + event.blockedURI);
    });
  `);
  if (setup !== null) {
    await page.addInitScript(`${fakeCoreScript()}
      window.__fake = new __fakeCoreModule.FakeCore();
      (function (fake) { ${setup} })(window.__fake);`);
  }
  await page.goto(url);
  return { context, page, problems };
}

/** Delivers an event of the fake core to the page's listeners. */
export async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([name, value]) => (window as any).__fake.emit(name, value), [event, payload] as const);
}

/** The arguments of every call of `name` the page made so far. */
export async function callsOf(page: Page, name: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate((command) => (window as any).__fake.callsOf(command).map((call: any) => call.args), name);
}

import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, openPage, servePage, type PageServer } from "../support/browser";

let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  server = await servePage();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe("the built page under its security policy", () => {
  it("asks the core for the platform answer and shows it", async () => {
    const { context, page, problems } = await openPage(
      browser,
      server.url,
      `fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
        currentBuild: null, requiredBuild: null, unsupportedReason: null}); fake.install(window);`,
    );
    await expect.poll(() => page.locator(".platform-answer").textContent()).toBe("linux");
    expect(await page.evaluate(() => (window as any).__fake.callsOf("get_platform_compatibility").length)).toBe(1);
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });

  it("serves unknown paths as the start page and keeps the start page for a broken script", async () => {
    const response = await fetch(new URL("/settings", server.url));
    expect(response.headers.get("content-type")).toBe("text/html");
    expect(response.headers.get("content-security-policy")).toContain("default-src 'self'");
    const html = await response.text();
    expect(html).toContain("Starting… If this screen remains, install the latest version.");
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/);
  });

  it("catches what the policy refuses", async () => {
    const { context, page, problems } = await openPage(browser, server.url, null);
    await page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "http://127.0.0.2:9/elsewhere.png";
      document.body.append(image);
    });
    await expect.poll(() => problems.violations.length).toBeGreaterThan(0);
    expect(problems.violations.join("\n")).toContain("img-src");
    await context.close();
  });

  it("shows the missing bridge's error in a plain browser", async () => {
    const { context, page, problems } = await openPage(browser, server.url, null);
    await expect
      .poll(() => page.locator(".platform-answer").textContent())
      .toBe("TypeError: Cannot read properties of undefined (reading 'invoke')");
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

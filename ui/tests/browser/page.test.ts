import { describe, expect, it } from "vitest";
import { openPage, pageRig } from "../support/browser";

const rig = pageRig();

describe("the built page under its security policy", () => {
  it("passes the gates and asks for a model to be connected", async () => {
    const { context, page, problems } = await openPage(
      rig.browser,
      rig.server.url,
      `fake.answer("get_platform_compatibility", {supported: true, platform: "linux", currentVersion: null,
        currentBuild: null, requiredBuild: null, unsupportedReason: null});
      fake.answer("get_storage_readiness", {availableBytes: 68719476736, requiredBytes: 2147483648, sufficient: true});
      for (const name of ["get_language_preference", "set_language_preference", "set_tray_labels", "get_capture_progress",
        "get_selected_model", "check_for_update"]) fake.answer(name, null);
      fake.answer("get_ai_models", {models: [], cloudAvailable: true, cloudAuthenticated: false, ready: false});
      fake.answer("get_workspace_access", {enabled: false, noticeShown: true});
      fake.answer("get_shortcuts", {useClipboard: "", newTask: "", openApp: ""});
      fake.answer("get_current_capture", {captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 4});
      fake.install(window);`,
    );
    const prompt = page.getByRole("dialog", { name: "Connect an AI model to continue" });
    await prompt.waitFor();
    expect(await page.locator("main.shell").getAttribute("data-window-layout")).toBe("settings");
    expect(await page.evaluate(() => (window as any).__fake.callsOf("listen").filter((call: any) => call.args.event.startsWith("corvane://")).length)).toBe(6);
    await prompt.getByRole("button", { name: "Set up model" }).click();
    await prompt.waitFor({ state: "detached" });
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });

  it("serves unknown paths as the start page and keeps the start page for a broken script", async () => {
    const response = await fetch(new URL("/settings", rig.server.url));
    expect(response.headers.get("content-type")).toBe("text/html");
    expect(response.headers.get("content-security-policy")).toContain("default-src 'self'");
    const html = await response.text();
    expect(html).toContain("Starting… If this screen remains, install the latest version.");
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/);
  });

  it("catches what the policy refuses", async () => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, null);
    await page.evaluate(() => {
      const image = document.createElement("img");
      image.src = "http://127.0.0.2:9/elsewhere.png";
      document.body.append(image);
    });
    await expect.poll(() => problems.violations.length).toBeGreaterThan(0);
    expect(problems.violations.join("\n")).toContain("img-src");
    await context.close();
  });

  it("stays at the platform gate's failure face in a plain browser", async () => {
    const { context, page, problems } = await openPage(rig.browser, rig.server.url, null);
    const gate = page.getByRole("alertdialog", { name: "Linux could not be checked" });
    await gate.waitFor();
    expect(await gate.getAttribute("data-error")).toBe("true");
    expect(problems).toEqual({ violations: [], errors: [] });
    await context.close();
  });
});

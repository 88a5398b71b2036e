import { afterEach, describe, expect, it } from "vitest";
import { appVersion, hasBridge, invoke, listen, openUrl, systemLanguages } from "../../src/core";
import { FakeCore } from "../support/fakeCore";

afterEach(() => {
  delete window.__CORVANE__;
});

describe("core bridge module", () => {
  it("passes commands through and rejects with the bare error text", async () => {
    const fake = new FakeCore().install();
    fake.answer("get_language_preference", "de").fail("capture_clipboard", "CAPTURE_BUSY");
    await expect(invoke("get_language_preference")).resolves.toBe("de");
    await expect(invoke("capture_clipboard")).rejects.toBe("CAPTURE_BUSY");
    expect(fake.callsOf("get_language_preference")[0].args).toEqual({});
  });

  it("without the bridge fails the way the error mapping recognises", async () => {
    expect(hasBridge()).toBe(false);
    await expect(invoke("get_platform_compatibility")).rejects.toThrow(
      new TypeError("Cannot read properties of undefined (reading 'invoke')"),
    );
    await expect(listen("corvane://captured", () => {})).rejects.toBeInstanceOf(TypeError);
    await expect(appVersion()).rejects.toBeInstanceOf(TypeError);
    expect(systemLanguages()).toEqual([]);
  });

  it("delivers events until the subscription ends", async () => {
    const fake = new FakeCore().install();
    const seen: unknown[] = [];
    const unlisten = await listen("corvane://capture-error", (payload) => seen.push(payload));
    expect(fake.emit("corvane://capture-error", "CAPTURE_BUSY")).toBe(1);
    await unlisten();
    expect(fake.emit("corvane://capture-error", "late")).toBe(0);
    expect(seen).toEqual(["CAPTURE_BUSY"]);
    expect(fake.callsOf("listen")[0].args).toEqual({ event: "corvane://capture-error", target: "any" });
  });

  it("reaches the shell operations by their names", async () => {
    const fake = new FakeCore({ version: "1.0.6", languages: ["de-CH", "fr"] }).install();
    fake.answer("open_url", null);
    await expect(appVersion()).resolves.toBe("1.0.6");
    await openUrl("https://example.com/");
    expect(fake.callsOf("open_url")[0]).toMatchObject({ kind: "call", args: { url: "https://example.com/" } });
    expect(systemLanguages()).toEqual(["de-CH", "fr"]);
  });
});

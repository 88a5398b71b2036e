import { describe, expect, it } from "vitest";
import { appAvailable, endedAfterEachTest, invoke, readyForTurn, skipReason, startApp } from "../support/app";

if (!appAvailable) console.warn(skipReason);

const { runs, homes } = endedAfterEachTest();

describe.skipIf(!appAvailable)("the page in the real app", () => {
  it("reaches the real core through the bridge", async () => {
    const run = await startApp();
    runs.push(run);
    homes.push(run.home);
    const answer = await invoke<{ supported: boolean; platform: string }>(run, "get_platform_compatibility");
    expect(answer).toMatchObject({ supported: true, platform: "linux" });
  });

  it("moves the focus into Settings on Ctrl+, so that typing reaches its field, not the composer", async () => {
    const run = await startApp();
    runs.push(run);
    homes.push(run.home);
    // A provider model: Settings then starts with a field that takes typed text (its base URL).
    await readyForTurn(run);
    const composer = `document.querySelector(".chat-composer textarea")`;
    const baseUrl = `document.querySelector('aside.preferences .model-card[data-model-id="agent"] input[type="url"]')`;
    run.focusWindow();
    await run.evaluate(`${composer}.focus(); return null;`);
    run.xdotool("type", "--delay", "20", "hi");
    await run.waitFor(`return ${composer}.value === "hi";`);

    run.xdotool("key", "ctrl+comma");
    await run.waitFor(`return document.activeElement === ${baseUrl};`);
    run.xdotool("type", "--delay", "20", "xyz");
    await run.waitFor(`return ${baseUrl}.value === "http://127.0.0.1:9/v1xyz";`);
    expect(await run.evaluate(`return ${composer}.value;`)).toBe("hi");

    // Escape closes Settings and the focus is back in the composer, where typing goes again.
    run.xdotool("key", "Escape");
    await run.waitFor(`return document.querySelector("aside.preferences") === null && document.activeElement === ${composer};`);
    run.xdotool("type", "--delay", "20", "!");
    await run.waitFor(`return ${composer}.value === "hi!";`);
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { appAvailable, skipReason, startApp, removeHome, type AppRun } from "../support/app";

if (!appAvailable) console.warn(skipReason);

let run: AppRun | undefined;
afterEach(async () => {
  await run?.stop();
  if (run) removeHome(run.home);
  run = undefined;
});

describe.skipIf(!appAvailable)("the page in the real app", () => {
  it("reaches the real core through the bridge", async () => {
    run = await startApp();
    const answer = await run.evaluate<{ supported: boolean; platform: string }>(
      `return await window.__CORVANE__.invoke("get_platform_compatibility", {});`,
    );
    expect(answer).toMatchObject({ supported: true, platform: "linux" });
  });
});

import { describe, expect, it } from "vitest";
import { appAvailable, endedAfterEachTest, invoke, skipReason, startApp } from "../support/app";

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
});

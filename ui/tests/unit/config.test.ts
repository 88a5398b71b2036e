import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { downloadPageUrl } from "../../src/config";

// The page's settings and the app's compiled-in configuration name the same values.
const header = readFileSync(resolve(__dirname, "../../../config/app_config.h"), "utf8");
const constant = (name: string) => new RegExp(`${name} = "([^"]*)"`).exec(header)?.[1];

describe("the page's configuration", () => {
  it("offers the download page the app's configuration names", () => {
    expect(constant("k_download_page_url")).toBe(downloadPageUrl);
  });
});

import { describe, expect, it } from "vitest";
import { formatBytes } from "../../src/format";
import { agentModelDescription, agentModelName, defaultModelSettings, draftsFromState } from "../../src/models";
import { modalViews, statusLabel, windowLayout } from "../../src/shell/derived";
import { initialShellState, type ShellState } from "../../src/shell/state";

const passed: Partial<ShellState> = {
  platformCompatibility: { supported: true, platform: "linux", currentVersion: null, currentBuild: null, requiredBuild: null, unsupportedReason: null },
  storageReadiness: { availableBytes: 9e9, requiredBytes: 2147483648, sufficient: true },
};
const state = (change: Partial<ShellState>): ShellState => ({ ...initialShellState(), ...passed, ...change });
const turn = { id: "t1" };
const turnWithResults = { id: "t2", results: [{ path: "a.txt" }] };
const update = { currentVersion: "1.0.6", version: "1.0.7", notes: null, publishedAt: null };

describe("windowLayout", () => {
  it.each([
    ["no answers yet", { platformCompatibility: null, storageReadiness: null }, "settings"],
    ["platform check failed", { platformCheckFailed: true }, "settings"],
    ["low storage", { storageReadiness: { availableBytes: 1, requiredBytes: 2, sufficient: false } }, "settings"],
    ["settings open", { settingsOpen: true, captureActive: true }, "settings"],
    ["security notice", { securityNoticeOpen: true }, "settings"],
    ["model setup", { modelSetupOpen: true }, "settings"],
    ["capture with turns", { captureActive: true, turns: [turnWithResults] }, "compact"],
    ["results", { turns: [turn, turnWithResults], detailsOpen: true }, "review"],
    ["turns", { turns: [turn] }, "working"],
    ["generating", { generating: true }, "working"],
    ["details", { detailsOpen: true }, "compact-details"],
    ["idle", {}, "compact"],
  ])("%s: %s", (_, change, layout) => {
    expect(windowLayout(state(change as Partial<ShellState>))).toBe(layout);
  });
});

describe("modal precedence", () => {
  it.each([
    ["platform gate over everything", { platformCompatibility: null, modelSetupOpen: true, securityNoticeOpen: true },
      { gate: "platform", modelSetup: false, securityNotice: false }],
    ["storage gate over the prompt", { storageReadiness: null, modelSetupOpen: true }, { gate: "storage", modelSetup: false }],
    ["prompt over the notice", { modelSetupOpen: true, securityNoticeOpen: true }, { gate: null, modelSetup: true, securityNotice: false }],
    ["notice once the prompt closes", { securityNoticeOpen: true }, { modelSetup: false, securityNotice: true }],
    ["settings hide prompt and notice", { settingsOpen: true, modelSetupOpen: true, securityNoticeOpen: true },
      { modelSetup: false, securityNotice: false, settings: true }],
    ["settings show over a gate", { settingsOpen: true, platformCheckFailed: true }, { gate: "platform", settings: true }],
    ["an update found by itself is a notice", { availableUpdate: update }, { update: false, updateNotice: true }],
    ["the answer to the user's check is a dialog", { availableUpdate: update, updateAsked: true }, { update: true, updateNotice: false }],
    ["an offer stays hidden while generating", { availableUpdate: update, generating: true }, { update: false, updateNotice: false }],
    ["an asked offer too", { availableUpdate: update, updateAsked: true, generating: true }, { update: false, updateNotice: false }],
  ])("%s", (_, change, expected) => {
    expect(modalViews(state(change as Partial<ShellState>))).toMatchObject(expected);
  });
});

describe("statusLabel", () => {
  it.each([
    ["Captured", undefined],
    ["Generating", "status.working"],
    ["ReviewReady", "status.readyToReview"],
    ["Applying", "status.applying"],
    ["Applied", "status.done"],
    ["ClipboardOnly", "status.copied"],
    ["Undone", "status.restored"],
    ["toString", undefined],
    ["Unknown", undefined],
  ])("%s → %s", (status, key) => {
    expect(statusLabel(status)).toBe(key);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1535, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.0 GB"],
    [2147483648, "2.0 GB"],
    [5000000000000, "4656.6 GB"],
  ])("%d → %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("model drafts", () => {
  it("start from the cloud agent model, without keys", () => {
    expect(draftsFromState(defaultModelSettings)).toEqual([
      { id: "agent", name: agentModelName, description: agentModelDescription, capability: "agent",
        kind: "corvane-cloud", baseUrl: "", model: "", apiKey: "" },
    ]);
  });

  it("keep text models' names and give the agent its fixed name", () => {
    const drafts = draftsFromState({
      ...defaultModelSettings,
      models: [
        { ...defaultModelSettings.models[0], name: "Renamed", description: "Other", kind: "openai", model: "gpt", hasApiKey: true },
        { id: "writer", name: "Writer", description: "Prose", capability: "text", kind: "groq", providerLabel: "Groq",
          baseUrl: "https://api.groq.com/openai/v1", model: "llama", hasApiKey: true, ready: true },
      ],
    });
    expect(drafts.map((draft) => [draft.id, draft.name, draft.description, draft.kind, draft.apiKey])).toEqual([
      ["agent", agentModelName, agentModelDescription, "openai", ""],
      ["writer", "Writer", "Prose", "groq", ""],
    ]);
  });
});

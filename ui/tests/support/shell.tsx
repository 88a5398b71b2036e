// Mounts the page shell against the fake core, with the store at hand for assertions.
import { render } from "@testing-library/react";
import { I18nProvider } from "../../src/i18n";
import { AppShell } from "../../src/shell/AppShell";
import type { ShellController } from "../../src/shell/controller";
import { ShellStore } from "../../src/shell/state";
import { FakeCore } from "./fakeCore";

export const supportedPlatform = {
  supported: true,
  platform: "linux",
  currentVersion: null,
  currentBuild: null,
  requiredBuild: null,
  unsupportedReason: null,
};
export const enoughStorage = { availableBytes: 64 * 1073741824, requiredBytes: 2147483648, sufficient: true };
export const readyModels = {
  models: [
    { id: "agent", name: "Agent model", description: "", capability: "agent", kind: "openai", providerLabel: "OpenAI",
      baseUrl: "https://api.openai.com/v1", model: "gpt", hasApiKey: true, ready: true },
  ],
  cloudAvailable: true,
  cloudAuthenticated: false,
  ready: true,
};
export const writerModel = {
  id: "writer", name: "Writer", description: "", capability: "text", kind: "openai", providerLabel: "OpenAI",
  baseUrl: "https://api.openai.com/v1", model: "gpt-text", hasApiKey: true, ready: true,
};
export const textCapture = { captureId: 1, captureKind: "selection", displayName: "Copied text", byteLength: 5 };

/** A core whose every start-up answer lets the page through to an idle task. */
export function passingCore(options: { languages?: string[] } = {}): FakeCore {
  return new FakeCore(options)
    .answer("get_language_preference", null)
    .answer("set_language_preference", null)
    .answer("set_tray_labels", null)
    .answer("get_platform_compatibility", supportedPlatform)
    .answer("get_storage_readiness", enoughStorage)
    .answer("get_capture_progress", null)
    .answer("get_ai_models", readyModels)
    .answer("get_workspace_access", { enabled: true, noticeShown: true })
    .answer("get_shortcuts", { useClipboard: "shift+super+Space", newTask: "shift+super+KeyK", openApp: "shift+alt+Space" })
    .answer("get_selected_model", null)
    .answer("get_current_capture", textCapture)
    .answer("check_for_update", null);
}

export function mountShell() {
  const store = new ShellStore();
  let controller!: ShellController;
  const view = render(
    <I18nProvider>
      <AppShell store={store} onController={(c) => (controller = c)} />
    </I18nProvider>,
  );
  return { store, controller: () => controller, view };
}

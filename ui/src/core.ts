// The page's only way to the core: commands, events and the few shell operations, all through
// the bridge object the shell injects as window.__CORVANE__.
import type {
  AgentApplyResult,
  AgentUndoResult,
  CaptureProgress,
  CaptureResult,
  CloudModelCatalog,
  CloudModelPreferences,
  DesktopUpdate,
  DiffSpan,
  DiscoveredModel,
  ImagePreview,
  ModelSettingsState,
  PlatformCompatibility,
  ReviewAction,
  ReviewSource,
  SaveModelInput,
  ShortcutSettings,
  StorageReadiness,
  StorageUsage,
  TrayLabels,
  WorkspaceAccessState,
} from "./records";

export interface CorvaneBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  call(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  readonly version: string;
  readonly languages: string[];
}

declare global {
  interface Window {
    __CORVANE__?: CorvaneBridge;
  }
}

/** Ends one subscription; it may fail, and the caller may try again. */
export type Unlisten = () => Promise<void>;

export function bridge(): CorvaneBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANE__;
}

/** True inside the app's window, false in a plain browser. */
export function hasBridge(): boolean {
  return bridge() !== undefined;
}

// Without the bridge a command fails the way a call through a missing object does in V8, so the
// error mapping recognises it whatever engine runs the page.
function missingBridge(member: string): TypeError {
  return new TypeError(`Cannot read properties of undefined (reading '${member}')`);
}

type NoArguments = Record<string, never>;

/**
 * Every core command the page calls: its arguments and its answer. A command missing here, or
 * arguments of another shape, do not pass the typecheck; tests/app/page_commands_test.cpp holds
 * the names to the commands the core registers.
 */
export interface Commands {
  get_platform_compatibility: { args: NoArguments; answer: PlatformCompatibility };
  get_storage_readiness: { args: NoArguments; answer: StorageReadiness };
  get_storage_usage: { args: NoArguments; answer: StorageUsage };
  clear_cache: { args: NoArguments; answer: StorageUsage };
  /** Ends the application; it never answers. */
  quit_app: { args: NoArguments; answer: null };
  get_workspace_access: { args: NoArguments; answer: WorkspaceAccessState };
  set_workspace_access: { args: { enabled: boolean }; answer: WorkspaceAccessState };
  get_shortcuts: { args: NoArguments; answer: ShortcutSettings };
  set_shortcut: { args: { action: string; value: string }; answer: string };
  get_language_preference: { args: NoArguments; answer: string | null };
  set_language_preference: { args: { value: string }; answer: null };
  set_tray_labels: { args: { labels: TrayLabels }; answer: null };

  capture_clipboard: { args: NoArguments; answer: number };
  cancel_capture: { args: { captureId: number }; answer: null };
  get_capture_progress: { args: NoArguments; answer: CaptureProgress | null };
  get_current_capture: { args: NoArguments; answer: CaptureResult | null };
  reset_task: { args: NoArguments; answer: CaptureResult | null };

  get_ai_models: { args: NoArguments; answer: ModelSettingsState };
  save_ai_models: { args: { input: { models: SaveModelInput[] } }; answer: ModelSettingsState };
  test_ai_model: { args: { modelId: string }; answer: string };
  list_ai_provider_models: {
    args: { input: { capability: string; kind: string; baseUrl: string; apiKey: string } };
    answer: DiscoveredModel[];
  };
  get_selected_model: { args: NoArguments; answer: string | null };
  set_selected_model: { args: { value: string | null }; answer: null };

  prepare_agent: { args: { runId: string }; answer: null };
  start_agent: { args: { prompt: string; runId: string }; answer: null };
  follow_up_agent: { args: { prompt: string }; answer: null };
  abort_agent: { args: NoArguments; answer: null };

  diff_agent_change: { args: { original: string; proposed: string }; answer: DiffSpan[] };
  get_image_preview: { args: { path: string; source: ReviewSource }; answer: ImagePreview };
  apply_agent_changes: { args: { paths: string[] }; answer: AgentApplyResult };
  undo_last: { args: { id: string }; answer: AgentUndoResult };
  copy_agent_result: { args: NoArguments; answer: null };
  export_review_copy: {
    args: { path: string; source: ReviewSource; action: ReviewAction; expectedHash: string | null; title?: string };
    answer: string | null;
  };

  begin_login: { args: NoArguments; answer: string };
  complete_login: { args: { callbackUrl: string }; answer: null };
  get_cloud_models: { args: NoArguments; answer: CloudModelCatalog };
  set_cloud_model: { args: { capability: string; modelId: string }; answer: CloudModelPreferences };
  get_cloud_credits_url: { args: NoArguments; answer: string };
  check_for_update: { args: NoArguments; answer: DesktopUpdate | null };
  install_update: { args: NoArguments; answer: null };
}

export type CommandName = keyof Commands;
export type CommandArguments<C extends CommandName> = Commands[C]["args"];
export type CommandAnswer<C extends CommandName> = Commands[C]["answer"];
/** A command without arguments may be called without an object. */
type ArgumentList<C extends CommandName> = NoArguments extends CommandArguments<C>
  ? [args?: CommandArguments<C>]
  : [args: CommandArguments<C>];

/** Calls a core command; rejects with the bare error text. */
export async function invoke<C extends CommandName>(command: C, ...[args]: ArgumentList<C>): Promise<CommandAnswer<C>> {
  const b = bridge();
  if (!b) throw missingBridge("invoke");
  return (await b.invoke(command, args ?? {})) as CommandAnswer<C>;
}

/** Ends a subscription on a 0 ms timer, trying again 16 ms after a failure, three attempts at most. */
export function unlistenWithRetry(unlisten: Unlisten, attempt = 1): void {
  setTimeout(
    () => {
      unlisten().catch(() => {
        if (attempt < 3) unlistenWithRetry(unlisten, attempt + 1);
      });
    },
    attempt === 1 ? 0 : 16,
  );
}

/** Subscribes to a named event; resolves the operation that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) throw missingBridge("listen");
  const id = await b.listen(event, (payload) => handler(payload as T));
  return () => b.unlisten(event, id);
}

async function shellCall<T>(operation: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw missingBridge("call");
  return (await b.call(operation, args)) as T;
}

export function appVersion(): Promise<string> {
  return shellCall<string>("app_version");
}

export function openedUrls(): Promise<string[] | null> {
  return shellCall<string[] | null>("opened_urls");
}

export function openUrl(url: string): Promise<void> {
  return shellCall<void>("open_url", { url });
}

/** Later openings of the application's URL schemes. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten> {
  return listen<string[]>("shell://open-url", handler);
}

/** The ordered system language list the shell injects; empty outside the shell. */
export function systemLanguages(): string[] {
  const list = bridge()?.languages;
  return Array.isArray(list) ? list.filter((tag): tag is string => typeof tag === "string") : [];
}

import type { ConversationTurn, ReviewEntry } from "../conversation/agent";
import type { PageMessage } from "../errors";
import { defaultModelSettings, draftsFromState } from "../models";
import type {
  CaptureProgress,
  CaptureResult,
  CloudModelCatalog,
  CloudModelPreferences,
  DesktopUpdate,
  DiscoveredModel,
  ModelSettingsState,
  PlatformCompatibility,
  SaveModelInput,
  SessionStatus,
  ShortcutSettings,
  StorageReadiness,
  StorageUsage,
} from "../records";


/** The whole page state: every change redraws the page. */
export interface ShellState {
  capture: CaptureResult | null;
  detailsOpen: boolean;
  draft: string;
  status: SessionStatus;
  /** The inline message; none shows nothing. */
  message: PageMessage | null;
  modelSettings: ModelSettingsState;
  modelDrafts: SaveModelInput[];
  busyAction: string;
  cloudCatalog: CloudModelCatalog | null;
  cloudBalanceBlocked: boolean;
  pickerKey: string;
  pickerRestored: boolean;
  discoveredModels: Record<string, DiscoveredModel[]>;
  undoAvailable: boolean;
  undoGroupId: string | null;
  copying: boolean;
  exporting: boolean;
  undoing: boolean;
  shortcutTexts: ShortcutSettings;
  settingsOpen: boolean;
  agentSessionReady: boolean;
  generating: boolean;
  stopping: boolean;
  captureActive: boolean;
  captureProgress: CaptureProgress | null;
  captureCancelling: boolean;
  pendingReviews: ReviewEntry[];
  selectedPaths: string[];
  collapsedResults: string[];
  turns: ConversationTurn[];
  workspaceAccessEnabled: boolean;
  workspaceNoticeShown: boolean;
  securityNoticeOpen: boolean;
  modelSetupOpen: boolean;
  signingIn: boolean;
  platformCompatibility: PlatformCompatibility | null;
  platformCheckFailed: boolean;
  platformChecking: boolean;
  storageReadiness: StorageReadiness | null;
  storageCheckFailed: boolean;
  storageChecking: boolean;
  storageUsage: StorageUsage | null;
  clearingCache: boolean;
  versionText: string;
  availableUpdate: DesktopUpdate | null;
  /** The offer answers a check the user asked for; one found by itself never takes the focus. */
  updateAsked: boolean;
  updateChecking: boolean;
  updateInstalling: boolean;
  updateFeedback: string;
  updateError: string;
  /** A short sentence said to assistive technology only, once: the start and end of an action. */
  announcement: PageMessage | null;
}

export function initialShellState(): ShellState {
  return {
    capture: null,
    detailsOpen: false,
    draft: "",
    status: "Captured",
    message: null,
    modelSettings: defaultModelSettings,
    modelDrafts: draftsFromState(defaultModelSettings),
    busyAction: "",
    cloudCatalog: null,
    cloudBalanceBlocked: false,
    pickerKey: "",
    pickerRestored: false,
    discoveredModels: {},
    undoAvailable: false,
    undoGroupId: null,
    copying: false,
    exporting: false,
    undoing: false,
    shortcutTexts: { useClipboard: "", newTask: "", openApp: "" },
    settingsOpen: false,
    agentSessionReady: false,
    generating: false,
    stopping: false,
    captureActive: false,
    captureProgress: null,
    captureCancelling: false,
    pendingReviews: [],
    selectedPaths: [],
    collapsedResults: [],
    turns: [],
    workspaceAccessEnabled: false,
    workspaceNoticeShown: true,
    securityNoticeOpen: false,
    modelSetupOpen: false,
    signingIn: false,
    platformCompatibility: null,
    platformCheckFailed: false,
    platformChecking: false,
    storageReadiness: null,
    storageCheckFailed: false,
    storageChecking: false,
    storageUsage: null,
    clearingCache: false,
    versionText: "—",
    availableUpdate: null,
    updateAsked: false,
    updateChecking: false,
    updateInstalling: false,
    updateFeedback: "",
    updateError: "",
    announcement: null,
  };
}

/** Values read and written synchronously by the operations, without a redraw. */
export interface ShellRefs {
  initDone: boolean;
  updateScheduled: boolean;
  lastCallbackUrl: string;
  taskEpoch: number;
  runId: string;
  lastSequence: number;
  currentTurnId: string;
  preparePromise: Promise<boolean> | null;
  prepareError: { error: unknown } | null;
  stopRequested: boolean;
  operationLock: boolean;
  lastCaptureId: number;
  blockedCredits: number | null;
  previousCloudPreferences: CloudModelPreferences | null;
  stickToBottom: boolean;
}

export function initialShellRefs(): ShellRefs {
  return {
    initDone: false,
    updateScheduled: false,
    lastCallbackUrl: "",
    taskEpoch: 0,
    runId: "",
    lastSequence: 0,
    currentTurnId: "",
    preparePromise: null,
    prepareError: null,
    stopRequested: false,
    operationLock: false,
    lastCaptureId: 0,
    blockedCredits: null,
    previousCloudPreferences: null,
    stickToBottom: true,
  };
}

type Listener = () => void;

/**
 * Holds the page state outside React so that every operation and event handler reads the state
 * as it is now, never a copy captured when it was created. Changes apply at once and redraw.
 */
export class ShellStore {
  private state: ShellState;
  private readonly listeners = new Set<Listener>();
  readonly refs: ShellRefs;

  constructor(state: ShellState = initialShellState(), refs: ShellRefs = initialShellRefs()) {
    this.state = state;
    this.refs = refs;
  }

  get = (): ShellState => this.state;

  set = (change: Partial<ShellState> | ((state: ShellState) => Partial<ShellState>)): void => {
    const patch = typeof change === "function" ? change(this.state) : change;
    let changed = false;
    for (const key of Object.keys(patch) as Array<keyof ShellState>) {
      if (!Object.is(this.state[key], patch[key])) changed = true;
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  };

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

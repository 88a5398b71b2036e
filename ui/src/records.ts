// The core's records as the page reads them.

export interface PlatformCompatibility {
  supported: boolean;
  platform: string;
  currentVersion: string | null;
  currentBuild: number | null;
  requiredBuild: number | null;
  unsupportedReason: string | null;
}

export interface StorageReadiness {
  availableBytes: number;
  requiredBytes: number;
  sufficient: boolean;
}

export interface StorageUsage {
  cacheBytes: number;
  persistentBytes: number;
  totalBytes: number;
}

export interface WorkspaceAccessState {
  enabled: boolean;
  noticeShown: boolean;
}

export interface ShortcutSettings {
  useClipboard: string;
  newTask: string;
  openApp: string;
}

export interface CaptureProgress {
  captureId: number;
  sequence: number;
  phase: string;
  discoveredFiles: number;
  discoveredDirectories: number;
  totalBytes: number;
  totalFiles: number | null;
  completedFiles: number;
  completedBytes: number;
  currentPath: string;
  error: string | null;
}

export interface CaptureResult {
  captureId: number;
  captureKind: "selection" | "files" | string;
  displayName: string;
  byteLength: number;
  selectedPaths?: string[];
  filePaths?: string[];
  primaryContentKind?: string;
  primaryPath?: string;
}

export type SessionStatus = "Captured" | "Generating" | "ReviewReady" | "Applying" | "Applied" | "ClipboardOnly" | "Undone";

export interface ModelState {
  id: string;
  name: string;
  description: string;
  capability: "agent" | "text" | "image" | string;
  kind: string;
  providerLabel: string;
  baseUrl: string;
  model: string;
  hasApiKey: boolean;
  ready: boolean;
}

export interface ModelSettingsState {
  models: ModelState[];
  cloudAvailable: boolean;
  cloudAuthenticated: boolean;
  ready: boolean;
}

export interface SaveModelInput {
  id: string;
  name: string;
  description: string;
  capability: string;
  kind: string;
  baseUrl: string;
  model: string;
  apiKey?: string;
}

export interface DiscoveredModel {
  id: string;
  name: string;
}

export interface DesktopUpdate {
  currentVersion: string;
  version: string;
  notes: string | null;
  publishedAt: string | null;
}

export interface AgentWorkspaceChange {
  path: string;
  kind: "created" | "modified" | "deleted" | string;
  contentKind: "text" | "image" | "binary" | string;
  originalHash: string | null;
  proposedHash: string | null;
  originalText?: string | null;
  proposedText?: string | null;
  byteLength: number;
}

export interface DiffSpan {
  kind: "equal" | "delete" | "insert" | string;
  text: string;
}

export interface CloudModelSummary {
  id: string;
  name: string;
  provider: string;
  capability: string;
  [field: string]: unknown;
}

export interface CloudModelPreferences {
  chatModelId?: string | null;
  imageModelId?: string | null;
  [field: string]: unknown;
}

export interface CloudModelCatalog {
  models: CloudModelSummary[];
  preferences: CloudModelPreferences | null;
  credits: number;
  [field: string]: unknown;
}

/** The side of a change a preview or a review copy is made from. */
export type ReviewSource = "original" | "proposed";
/** A review copy is opened with the default application or saved where the user chooses. */
export type ReviewAction = "open" | "save";

export interface AgentApplyResult {
  status: SessionStatus | string;
  message: string;
  undoAvailable: boolean;
  appliedPaths: string[];
  remainingChanges: AgentWorkspaceChange[];
  undoGroupId: string | null;
}

export interface AgentUndoResult {
  message: string;
  undonePaths: string[];
  remainingChanges: AgentWorkspaceChange[];
}

export interface ImagePreview {
  path: string;
  mimeType: string;
  dataUrl: string;
  byteLength: number;
}

/** The tray menu's labels in the language in effect. */
export interface TrayLabels {
  show: string;
  capture: string;
  settings: string;
  quit: string;
}

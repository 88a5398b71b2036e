// The conversation's records and the pure rules of the agent stream.
import { translateError, errorText } from "../errors";
import type { Translate } from "../i18n";
import type { AgentWorkspaceChange, DiffSpan } from "../records";

export interface AgentEvent {
  runId?: string;
  sequence?: number;
  type: string;
  text?: string;
  phase?: string;
  toolCallId?: string;
  name?: string;
  args?: unknown;
  isError?: boolean;
  changes?: AgentWorkspaceChange[];
  error?: string;
  ok?: boolean;
  [field: string]: unknown;
}

export type ToolState = "running" | "done" | "failed" | "cancelled";

export interface ToolActivity {
  id: string;
  name: string;
  label: string | null;
  state: ToolState;
  preview: string | null;
}

export interface ReviewEntry {
  change: AgentWorkspaceChange;
  diff: DiffSpan[];
}

export interface ImagePreviewPair {
  original?: string;
  proposed?: string;
}

export type TurnState = "running" | "complete" | "cancelled" | "failed";

export interface ConversationTurn {
  id: string;
  instruction: string;
  response: string;
  tools: ToolActivity[];
  results: ReviewEntry[];
  imagePreviews: Record<string, ImagePreviewPair>;
  state: TurnState;
  phase?: string | null;
  appliedPaths?: string[];
  error?: string | null;
  /** The error is the core's English words, shown untranslated. */
  errorInEnglish?: boolean;
  diagnostic?: string | null;
  recovery?: "top-up-cloud-balance" | null;
}

export const MAX_TURNS = 50;
export const MAX_TOOLS = 40;
export const PREVIEW_CHARS = 8000;
export const DIAGNOSTIC_CHARS = 8000;
export const DRAFT_MAX_CHARS = 20000;
export const DELTA_INTERVAL_MS = 40;

export function lastChars(text: string, count: number): string {
  return text.length > count ? text.slice(text.length - count) : text;
}

/** The tool of that id that still runs becomes failed or done. */
export function settleTool(tools: ToolActivity[], id: string | undefined, isError: boolean): ToolActivity[] {
  return tools.map((tool) =>
    tool.id === id && tool.state === "running" ? { ...tool, state: isError ? "failed" : "done" } : tool,
  );
}

export function settleRunningTools(tools: ToolActivity[], state: ToolState): ToolActivity[] {
  return tools.map((tool) => (tool.state === "running" ? { ...tool, state } : tool));
}

/** Applies a change to the turn of that id, then keeps the newest turns. */
export function updateTurns(
  turns: ConversationTurn[],
  id: string,
  change: (turn: ConversationTurn) => ConversationTurn,
): ConversationTurn[] {
  if (!id || !turns.some((turn) => turn.id === id)) return turns;
  return keepNewestTurns(turns.map((turn) => (turn.id === id ? change(turn) : turn)));
}

export function keepNewestTurns(turns: ConversationTurn[]): ConversationTurn[] {
  return turns.length > MAX_TURNS ? turns.slice(turns.length - MAX_TURNS) : turns;
}

const toolArgumentKeys: Record<string, string[]> = {
  bash: ["command", "cmd", "code"],
  read_file: ["path", "filePath", "file_path"],
  write_file: ["path", "filePath", "file_path"],
  edit_file: ["path", "filePath", "file_path"],
  list_dir: ["path", "filePath", "file_path"],
  use_model: ["modelId", "outputPath", "instruction"],
};
const otherToolKeys = ["path", "filePath", "command", "cmd"];

/** The argument that names what a tool works on, white space collapsed; none without one. */
export function toolArgumentLabel(name: string, args: unknown): string | null {
  if (args === null || typeof args !== "object" || Array.isArray(args)) return null;
  const keys = Object.prototype.hasOwnProperty.call(toolArgumentKeys, name) ? toolArgumentKeys[name] : otherToolKeys;
  for (const key of keys) {
    const value = (args as Record<string, unknown>)[key];
    if (typeof value === "string" && value.trim() !== "") return value.replace(/\s+/g, " ").trim();
  }
  return null;
}

const diagnosticPattern =
  /AGENT_PROCESS_EXITED|AGENT_RUNTIME_START_FAILED|SANDBOX_WINDOWS_START_FAILED|SANDBOX_WINDOWS_WSL_UNAVAILABLE|QEMU|WSL|Guest Agent did not become ready|QMP channel did not become ready|sandbox VM exited during startup|Windows sandbox/i;

/** The raw failure kept for support: only a runtime failure the mapper rewrites, its last 8,000 characters. */
export function extractDiagnostic(error: unknown, t: Translate): string | null {
  const text = errorText(error).trim();
  if (text === "" || !diagnosticPattern.test(text)) return null;
  if (translateError(text, t) === text) return null;
  return lastChars(text, DIAGNOSTIC_CHARS);
}

/** The prompt sent for an instruction: a configured specialist other than the agent model is named first. */
export function promptFor(
  instruction: string,
  option: { source: string; modelId: string; capability: string } | undefined,
  agentModelId: string | undefined,
): string {
  if (!option || option.source !== "configured" || option.modelId === agentModelId) return instruction;
  return (
    `The user selected the ${option.capability} specialist with modelId ${JSON.stringify(option.modelId)} in the ` +
    "Corvane message box. Prefer that specialist when it fits the request, while retaining access to every other " +
    `tool and model needed to complete the task well.\n\n${instruction}`
  );
}

/**
 * Coalesces streamed text: the first piece after a quiet spell is appended at once, later pieces
 * at most once every 40 ms.
 */
export class TextDeltaBuffer {
  private owner = "";
  private pending = "";
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly append: (owner: string, text: string) => void) {}

  push(owner: string, text: string): void {
    if (!owner || !text) return;
    if (owner !== this.owner) {
      this.reset();
      this.owner = owner;
    }
    if (this.timer === null) {
      this.append(owner, text);
      this.startTimer();
    } else {
      this.pending += text;
    }
  }

  flush(): void {
    this.stopTimer();
    this.appendPending();
  }

  reset(): void {
    this.stopTimer();
    this.pending = "";
    this.owner = "";
  }

  private startTimer(): void {
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.pending === "") return;
      this.appendPending();
      this.startTimer();
    }, DELTA_INTERVAL_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private appendPending(): void {
    if (this.pending === "" || !this.owner) return;
    const text = this.pending;
    this.pending = "";
    this.append(this.owner, text);
  }
}

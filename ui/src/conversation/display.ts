// Texts and placement rules of the conversation view.
import type { Translate } from "../i18n";
import type { ConversationTurn } from "./agent";

const knownTools = new Set(["bash", "read_file", "write_file", "edit_file", "edit_document", "list_dir", "use_model"]);

/** A known tool's translated name; any other name in words with their first letters raised. */
export function toolDisplayName(name: string, t: Translate): string {
  if (knownTools.has(name)) return t(`tool.${name}`);
  return name.replace(/_/g, " ").replace(/[A-Za-z0-9]+/g, (run) => run[0].toUpperCase() + run.slice(1));
}

const phaseKeys: Record<string, string> = {
  thinking: "stream.thinking",
  reviewing: "stream.reviewing",
  responding: "stream.responding",
};

export function turnStatusLine(turn: ConversationTurn, isLast: boolean, stopping: boolean, t: Translate): string {
  if (isLast && stopping) return t("status.stopping");
  const running = turn.tools.find((tool) => tool.state === "running");
  if (running) return t("conversation.runningTool", { tool: toolDisplayName(running.name, t) });
  if (turn.phase && Object.prototype.hasOwnProperty.call(phaseKeys, turn.phase)) return t(phaseKeys[turn.phase]);
  if (turn.tools.length > 0) return t("status.working");
  return t("status.understanding");
}

export interface Rect {
  left: number;
  top: number;
  bottom: number;
}

export interface PopoverPlacement {
  left: number;
  width: number;
  maxHeight: number;
  /** Set when the popover opens below the trigger. */
  top?: number;
  /** Set when it opens above: the distance of its bottom edge from the viewport's bottom. */
  bottom?: number;
}

/** The fixed-position style that puts a popover where its placement says. */
export function placedPopoverStyle(placement: PopoverPlacement) {
  return {
    position: "fixed" as const,
    left: placement.left,
    width: placement.width,
    maxHeight: placement.maxHeight,
    top: placement.top,
    bottom: placement.bottom,
  };
}

/** Where the tool popover goes in a viewport of width by height, next to the trigger's rectangle. */
export function popoverPlacement(trigger: Rect, width: number, height: number): PopoverPlacement {
  const popoverWidth = Math.min(420, width - 24);
  const left = Math.min(Math.max(trigger.left, 12), width - popoverWidth - 12);
  const below = Math.max(0, height - trigger.bottom - 6 - 12);
  const above = Math.max(0, trigger.top - 6 - 12);
  if (below >= 220 || below >= above) {
    return { left, width: popoverWidth, top: trigger.bottom + 6, maxHeight: Math.min(360, below) };
  }
  return { left, width: popoverWidth, bottom: height - trigger.top + 6, maxHeight: Math.min(360, above) };
}

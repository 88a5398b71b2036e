import { Check, ChevronDown, Copy, LoaderCircle, Minus, Sparkles, X } from "lucide-react";
import {
  createElement,
  memo,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentProps,
  type MouseEvent,
} from "react";
import { createPortal } from "react-dom";
import ReactMarkdown, { type Components, type Options as MarkdownOptions } from "react-markdown";
import rehypeHighlight from "rehype-highlight";
import remarkBreaks from "remark-breaks";
import remarkGfm from "remark-gfm";
import type { Translate } from "../i18n";
import { ResultList } from "../review/views";
import type { ShellController } from "../shell/controller";
import type { ShellState } from "../shell/state";
import type { ConversationTurn, ToolActivity } from "./agent";
import { placedPopoverStyle, popoverPlacement, toolDisplayName, turnStatusLine, type PopoverPlacement } from "./display";

/** Within this distance of the bottom the conversation keeps following new content. */
export const FOLLOW_THRESHOLD_PX = 80;
export const LIVE_FOLLOW_THRESHOLD_PX = 32;

function distanceFromBottom(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

interface ViewProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
}

export function ConversationView({ state, controller, t }: ViewProps) {
  const section = useRef<HTMLElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const { turns, generating } = state;
  const { refs } = controller.store;

  useLayoutEffect(() => {
    if (refs.stickToBottom) end.current?.scrollIntoView?.({ block: "end", behavior: "instant" });
  }, [turns, generating, refs]);

  return (
    <section
      ref={section}
      className="conversation"
      onScroll={() => {
        if (section.current) refs.stickToBottom = distanceFromBottom(section.current) < FOLLOW_THRESHOLD_PX;
      }}
    >
      {turns.length === 0 ? (
        <div className="conversation-empty">
          <Sparkles size={20} aria-hidden="true" />
          <h2>{t("clipboard.ready")}</h2>
          <p>{t("clipboard.readyDescription")}</p>
        </div>
      ) : (
        turns.map((turn, index) => (
          <TurnView key={turn.id} turn={turn} last={index === turns.length - 1} state={state} controller={controller} t={t} />
        ))
      )}
      <div ref={end} />
    </section>
  );
}

interface TurnProps extends ViewProps {
  turn: ConversationTurn;
  last: boolean;
}

function TurnView({ turn, last, state, controller, t }: TurnProps) {
  const running = turn.state === "running";
  const liveTool = running ? turn.tools.find((tool) => tool.state === "running") : undefined;
  return (
    <article className="conversation-turn" data-state={turn.state}>
      <p className="turn-request">{turn.instruction}</p>
      <div className="turn-response">
        <span className="assistant-mark" aria-hidden="true">
          <Sparkles size={14} />
        </span>
        <div className="turn-response-content">
          <div className="turn-response-heading">
            <strong role="heading" aria-level={2}>
              Corvane
            </strong>
            {turn.tools.length > 0 && <ToolActivityPopover tools={turn.tools} t={t} />}
            <TurnBadge turn={turn} t={t} />
          </div>
          {turn.response !== "" && <MarkdownView text={turn.response} streaming={running} onOpenLink={(url) => controller.conversation.openLink(url)} />}
          {liveTool?.preview && <LiveModelOutput text={liveTool.preview} label={t("stream.modelOutput")} />}
          {running ? (
            <p className="turn-working" role="status">
              <LoaderCircle size={12} className="spin" aria-hidden="true" />
              {turnStatusLine(turn, last, state.stopping, t)}
            </p>
          ) : (
            turn.state === "complete" &&
            turn.response === "" &&
            turn.results.length === 0 && <p className="working-copy">{t("conversation.noChanges")}</p>
          )}
          {turn.error && (
            <div className="turn-error">
              <p lang={turn.errorInEnglish ? "en" : undefined}>{turn.error}</p>
              {turn.recovery === "top-up-cloud-balance" && (
                <button type="button" className="turn-error-action" onClick={() => void controller.cloud.openCreditsPage()}>
                  {t("settings.cloud.addFunds")}
                </button>
              )}
              {turn.diagnostic && <DiagnosticDetails diagnostic={turn.diagnostic} t={t} />}
            </div>
          )}
        </div>
      </div>
      {turn.results.length > 0 && <ResultList turn={turn} last={last} state={state} controller={controller} t={t} />}
    </article>
  );
}

function TurnBadge({ turn, t }: { turn: ConversationTurn; t: Translate }) {
  if (turn.state === "failed") {
    return (
      <span className="turn-state" data-error="true">
        {t("status.needsAttention")}
      </span>
    );
  }
  if (turn.state === "cancelled") {
    return (
      <span className="turn-state">
        <X size={12} aria-hidden="true" />
        {t("status.stopped")}
      </span>
    );
  }
  if (turn.state === "complete") {
    return (
      <span className="turn-state">
        <Check size={12} aria-hidden="true" />
        {t("common.done")}
      </span>
    );
  }
  return null;
}

const stateIcons = {
  running: <LoaderCircle size={12} className="spin" />,
  failed: <Minus size={12} />,
  cancelled: <X size={12} />,
  done: <Check size={12} />,
};
const stateLabels = {
  running: "tool.running",
  failed: "tool.notCompleted",
  cancelled: "tool.cancelled",
  done: "tool.succeeded",
};

export function ToolActivityPopover({ tools, t }: { tools: ToolActivity[]; t: Translate }) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<PopoverPlacement | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const popoverId = useId();
  const label = t("conversation.actions", { count: tools.length });

  const close = useCallback((returnFocus: boolean) => {
    setOpen(false);
    setPlacement(null);
    if (returnFocus) trigger.current?.focus();
  }, []);

  useEffect(() => {
    if (!open) return;
    const place = () => {
      const rect = trigger.current?.getBoundingClientRect();
      if (!rect) return;
      const root = document.documentElement;
      setPlacement(popoverPlacement(rect, root.clientWidth, root.clientHeight));
    };
    const frame = requestAnimationFrame(place);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close(true);
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (trigger.current?.contains(target) || popover.current?.contains(target))) return;
      close(false);
    };
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    window.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [open, close]);

  const running = tools.some((tool) => tool.state === "running");
  return (
    <span className="turn-activity">
      <button
        ref={trigger}
        type="button"
        className="turn-activity-trigger"
        aria-expanded={open}
        aria-controls={popoverId}
        onClick={() => (open ? close(false) : setOpen(true))}
      >
        <Sparkles size={12} aria-hidden="true" />
        {label}
        {running && <LoaderCircle size={12} className="spin" aria-hidden="true" />}
        <ChevronDown size={12} className="activity-chevron" aria-hidden="true" />
      </button>
      {open &&
        placement &&
        createPortal(
          <div
            ref={popover}
            id={popoverId}
            className="tool-activity-popover"
            role="region"
            aria-label={label}
            style={placedPopoverStyle(placement)}
          >
            <ol className="tool-timeline">
              {tools.map((tool) => (
                <li key={tool.id} data-state={tool.state}>
                  <span className="tool-state" aria-hidden="true">
                    {stateIcons[tool.state]}
                  </span>
                  <code>{toolDisplayName(tool.name, t)}</code>
                  <span className="tool-status-label">{t(stateLabels[tool.state])}</span>
                  {tool.label && <span className="tool-label">{tool.label}</span>}
                </li>
              ))}
            </ol>
          </div>,
          document.body,
        )}
    </span>
  );
}

export function LiveModelOutput({ text, label }: { text: string; label: string }) {
  const box = useRef<HTMLPreElement>(null);
  const follow = useRef(true);
  useLayoutEffect(() => {
    if (follow.current && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [text]);
  return (
    <div className="live-model-output">
      <small>{label}</small>
      <pre
        ref={box}
        onScroll={() => {
          if (box.current) follow.current = distanceFromBottom(box.current) < LIVE_FOLLOW_THRESHOLD_PX;
        }}
      >
        {text}
      </pre>
    </div>
  );
}

const remarkPlugins = [remarkGfm, remarkBreaks];

/**
 * The answer's own headings, two levels down: they fall under the answer's heading (level 2) in the
 * page's outline, and keep their look by their own level.
 */
const demotedHeadings: Components = Object.fromEntries(
  ([1, 2, 3, 4, 5, 6] as const).map((level) => [
    `h${level}`,
    ({ node: _node, ...props }: ComponentProps<"h1"> & { node?: unknown }) =>
      createElement(`h${Math.min(6, level + 2)}`, { ...props, "data-level": level }),
  ]),
);
const highlighted: MarkdownOptions["rehypePlugins"] = [[rehypeHighlight, { detect: true }]];
const plain: MarkdownOptions["rehypePlugins"] = [];

interface MarkdownProps {
  text: string;
  streaming?: boolean;
  onOpenLink: (url: string) => void;
}

/** The agent's answer as GitHub-flavoured Markdown; raw HTML stays text, links go to the URL opener. */
export const MarkdownView = memo(
  function MarkdownView({ text, streaming = false, onOpenLink }: MarkdownProps) {
    const components: Components = {
      ...demotedHeadings,
      a: ({ href, children }) => (
        <a
          href={href}
          onClick={(event: MouseEvent) => {
            event.preventDefault();
            if (href) onOpenLink(href);
          }}
        >
          {children}
        </a>
      ),
    };
    return (
      <div className="agent-markdown">
        <ReactMarkdown
          remarkPlugins={remarkPlugins}
          rehypePlugins={streaming ? plain : highlighted}
          skipHtml={false}
          components={components}
        >
          {text}
        </ReactMarkdown>
      </div>
    );
  },
  (before, after) => before.text === after.text && before.streaming === after.streaming,
);

export function DiagnosticDetails({ diagnostic, t }: { diagnostic: string; t: Translate }) {
  const [copy, setCopy] = useState<"idle" | "copied" | "failed">("idle");
  const onCopy = async () => {
    try {
      await navigator.clipboard.writeText(diagnostic);
      setCopy("copied");
    } catch {
      setCopy("failed");
    }
  };
  return (
    <details className="agent-diagnostic">
      <summary>{t("message.diagnosticDetails")}</summary>
      <pre>{diagnostic}</pre>
      <footer>
        <small>{t("message.diagnosticSaved")}</small>
        <button type="button" onClick={() => void onCopy()}>
          {copy === "copied" ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
          {copy === "copied"
            ? t("message.diagnosticCopied")
            : copy === "failed"
              ? t("message.diagnosticCopyFailed")
              : t("message.copyDiagnostic")}
        </button>
      </footer>
    </details>
  );
}

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConversationTurn, ToolActivity } from "../../src/conversation/agent";
import { DiagnosticDetails, ToolActivityPopover } from "../../src/conversation/views";
import { languageEntry, translatorFor } from "../../src/i18n";
import { mountShell, passingCore } from "../support/shell";

const t = translatorFor(languageEntry("en"));

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__CORVANE__;
});

const tools: ToolActivity[] = [
  { id: "1", name: "read_file", label: "notes.md", state: "done", preview: null },
  { id: "2", name: "search_web", label: null, state: "failed", preview: null },
  { id: "3", name: "bash", label: "npm test", state: "running", preview: null },
];

const nextFrame = () => act(async () => void (await new Promise((done) => requestAnimationFrame(() => done(null)))));

describe("the tool popover", () => {
  it("opens at its computed place in a portal and closes on an outside press or Escape", async () => {
    render(
      <div className="conversation">
        <ToolActivityPopover tools={tools} t={t} />
        <p>elsewhere</p>
      </div>,
    );
    const trigger = screen.getByRole("button", { name: "3 actions" });
    vi.spyOn(trigger, "getBoundingClientRect").mockReturnValue({ left: 40, top: 600, bottom: 620 } as DOMRect);
    vi.spyOn(document.documentElement, "clientWidth", "get").mockReturnValue(800);
    vi.spyOn(document.documentElement, "clientHeight", "get").mockReturnValue(700);
    fireEvent.click(trigger);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(document.querySelector(".tool-activity-popover")).toBeNull();
    await nextFrame();
    const popover = screen.getByRole("region", { name: "3 actions" });
    expect(popover.parentElement).toBe(document.body);
    expect(trigger.getAttribute("aria-controls")).toBe(popover.id);
    expect(popover.style).toMatchObject({ position: "fixed", left: "40px", width: "420px", bottom: "106px", maxHeight: "360px" });
    expect([...popover.querySelectorAll("li")].map((row) => [row.dataset.state, row.textContent])).toEqual([
      ["done", "Read fileSucceedednotes.md"],
      ["failed", "Search WebNot completed"],
      ["running", "CommandRunningnpm test"],
    ]);

    fireEvent.pointerDown(popover);
    expect(screen.queryByRole("region")).not.toBeNull();
    fireEvent.pointerDown(screen.getByText("elsewhere"));
    expect(screen.queryByRole("region")).toBeNull();

    fireEvent.click(trigger);
    await nextFrame();
    screen.getByText("elsewhere").focus();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("region")).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });
});

describe("the diagnostic", () => {
  it.each([
    ["copies and says so", () => Promise.resolve(), "Copied"],
    ["says when copying failed", () => Promise.reject(new Error("denied")), "Copy failed"],
  ])("%s", async (_, writeText, shown) => {
    const write = vi.fn(writeText);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    render(<DiagnosticDetails diagnostic="AGENT_PROCESS_EXITED: boom" t={t} />);
    expect(document.querySelector("details.agent-diagnostic")!.hasAttribute("open")).toBe(false);
    const button = screen.getByRole("button", { name: "Copy diagnostic" });
    await act(async () => void fireEvent.click(button));
    expect(write).toHaveBeenCalledWith("AGENT_PROCESS_EXITED: boom");
    expect(button.textContent).toBe(shown);
  });
});

describe("following the bottom", () => {
  const turn = (id: string, response: string): ConversationTurn => ({
    id, instruction: id, response, tools: [], results: [], imagePreviews: {}, state: "complete",
  });

  it("follows within 80 px of the bottom and stays where the user scrolled otherwise", async () => {
    passingCore().install();
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    const { store } = mountShell();
    await act(async () => store.set({ turns: [turn("a", "one")] }));
    expect(scrolled).toHaveBeenLastCalledWith({ block: "end", behavior: "instant" });
    const section = document.querySelector("section.conversation") as HTMLElement;
    const at = (scrollTop: number) => {
      Object.defineProperty(section, "scrollHeight", { value: 1000, configurable: true });
      Object.defineProperty(section, "clientHeight", { value: 400, configurable: true });
      section.scrollTop = scrollTop;
      fireEvent.scroll(section);
    };
    at(519);
    expect(store.refs.stickToBottom).toBe(false);
    scrolled.mockClear();
    await act(async () => store.set({ turns: [turn("a", "one"), turn("b", "two")] }));
    expect(scrolled).not.toHaveBeenCalled();
    at(521);
    expect(store.refs.stickToBottom).toBe(true);
    await act(async () => store.set({ turns: [turn("a", "one"), turn("b", "two"), turn("c", "three")] }));
    expect(scrolled).toHaveBeenCalledTimes(1);
  });
});

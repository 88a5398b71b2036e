import { Check, ChevronDown, Sparkles } from "lucide-react";
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { createPortal } from "react-dom";
import type { Translate } from "../i18n";
import { placedPopoverStyle, type PopoverPlacement } from "../conversation/display";
import type { ModelPickerOption } from "../picker";
import { ProviderLogo } from "./ProviderLogo";

interface Rect {
  top: number;
  bottom: number;
  right: number;
}

/** Where the popover goes for a trigger at `rect` in a viewport of the given size. */
export function popoverPlacement(rect: Rect, viewportWidth: number, viewportHeight: number): PopoverPlacement {
  const width = Math.min(340, viewportWidth - 24);
  const left = Math.min(Math.max(rect.right - width, 12), viewportWidth - width - 12);
  const below = Math.max(viewportHeight - rect.bottom - 20, 0);
  const above = Math.max(rect.top - 20, 0);
  if (below >= 260 && below >= above) return { left, width, top: rect.bottom + 8, maxHeight: Math.min(390, below) };
  return { left, width, bottom: viewportHeight - rect.top + 8, maxHeight: Math.min(390, above) };
}

/** The options in the popover's order: the cloud group first, then the configured group. */
export function pickerGroups(options: ModelPickerOption[]): { cloud: ModelPickerOption[]; configured: ModelPickerOption[] } {
  const cloud = options.filter((option) => option.source === "cloud" || option.provider === "Corvane Cloud");
  const configured = options.filter((option) => option.source === "configured" && option.provider !== "Corvane Cloud");
  return { cloud, configured };
}

export interface ModelPickerProps {
  options: ModelPickerOption[];
  value: string;
  disabled: boolean;
  onChange(key: string): void;
  onConfigure(): void;
  t: Translate;
}

export function ModelPicker({ options, value, disabled, onChange, onConfigure, t }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<PopoverPlacement | null>(null);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const popover = useRef<HTMLDivElement | null>(null);
  const openedByUser = useRef(false);
  const listId = useId();

  const close = (refocus: boolean) => {
    setOpen(false);
    setPlacement(null);
    if (refocus) trigger.current?.focus();
  };

  useEffect(() => {
    if (disabled && open) close(false);
  }, [disabled, open]);

  // The position: on the next frame after opening, then on every resize and every scroll.
  useLayoutEffect(() => {
    if (!open) return;
    const place = () => {
      const rect = trigger.current?.getBoundingClientRect();
      if (rect) setPlacement(popoverPlacement(rect, window.innerWidth, window.innerHeight));
    };
    const frame = requestAnimationFrame(place);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open]);

  // A press outside the trigger and the popover closes it; Escape anywhere closes it.
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (trigger.current?.contains(target) || popover.current?.contains(target))) return;
      close(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      close(true);
    };
    document.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  // Opened by the user, the focus goes to the chosen option once the popover is placed.
  useEffect(() => {
    if (!open || !placement || !openedByUser.current) return;
    openedByUser.current = false;
    const frame = requestAnimationFrame(() => {
      const buttons = optionButtons();
      const chosen = buttons.find((button) => button.getAttribute("aria-selected") === "true" && !button.disabled);
      (chosen ?? buttons.find((button) => !button.disabled))?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [open, placement]);

  if (options.length === 0) {
    return (
      <button type="button" className="composer-model-picker composer-model-setup" onClick={onConfigure}>
        <Sparkles size={13} aria-hidden="true" />
        {t("model.setup")}
      </button>
    );
  }

  const chosen = options.find((option) => option.key === value);
  const { cloud, configured } = pickerGroups(options);

  function optionButtons(): HTMLButtonElement[] {
    return Array.from(popover.current?.querySelectorAll<HTMLButtonElement>("button.composer-model-option") ?? []);
  }

  const choose = (option: ModelPickerOption) => {
    if (option.disabled) return;
    onChange(option.key);
    close(true);
  };

  const onPopoverKey = (event: ReactKeyboardEvent) => {
    const buttons = optionButtons();
    if (buttons.length === 0) return;
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    let next: number | undefined;
    if (event.key === "ArrowDown") next = index < 0 ? 0 : (index + 1) % buttons.length;
    else if (event.key === "ArrowUp") next = index < 0 ? buttons.length - 1 : (index - 1 + buttons.length) % buttons.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = buttons.length - 1;
    else if (event.key === "Tab") {
      close(false);
      return;
    }
    if (next === undefined) return;
    event.preventDefault();
    // The focus never rests on a disabled option: moving to one leaves it where it was.
    if (!buttons[next].disabled) buttons[next].focus();
  };

  const renderGroup = (label: string, group: ModelPickerOption[]) =>
    group.length > 0 && (
      <div className="composer-model-group" role="group" aria-label={label}>
        <div className="composer-model-group-label">{label}</div>
        <div className="composer-model-options">
          {group.map((option) => {
            const selected = option.key === value;
            return (
              <button
                key={option.key}
                type="button"
                role="option"
                className="composer-model-option"
                aria-selected={selected}
                disabled={option.disabled}
                aria-disabled={option.disabled}
                title={`${option.name} · ${option.provider}`}
                onClick={() => choose(option)}
                onKeyDown={(event) => {
                  if (event.key !== "Enter" && event.key !== " ") return;
                  event.preventDefault();
                  choose(option);
                }}
              >
                <span className="composer-model-option-icon">
                  <ProviderLogo provider={option.provider} />
                </span>
                <span className="composer-model-option-copy">
                  <strong>{option.name}</strong>
                  <small>{option.provider}</small>
                </span>
                <span className="composer-model-option-check">
                  {selected && <Check size={15} aria-hidden="true" />}
                </span>
              </button>
            );
          })}
        </div>
      </div>
    );

  const label = chosen?.name ?? t("model.choose");
  const shown = chosen ? `${chosen.name} · ${chosen.provider}` : null;
  return (
    <div className="composer-model-picker" data-open={String(open)}>
      <button
        ref={trigger}
        type="button"
        className="composer-model-trigger"
        title={shown ?? t("model.choose")}
        aria-label={shown ? t("model.current", { model: shown }) : t("model.choose")}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        disabled={disabled}
        onClick={() => {
          if (open) {
            close(false);
          } else {
            openedByUser.current = true;
            setOpen(true);
          }
        }}
        onKeyDown={(event) => {
          if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
          event.preventDefault();
          if (!open) {
            openedByUser.current = true;
            setOpen(true);
          }
        }}
      >
        <span className="composer-model-copy">{label}</span>
        <ChevronDown size={14} className="composer-model-chevron" aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <div
            ref={popover}
            id={listId}
            className="composer-model-popover"
            role="listbox"
            aria-label={t("model.choose")}
            tabIndex={-1}
            style={
              placement ? placedPopoverStyle(placement) : { position: "fixed", visibility: "hidden" }
            }
            onKeyDown={onPopoverKey}
          >
            {renderGroup(t("model.cloudGroup"), cloud)}
            {renderGroup(t("model.customGroup"), configured)}
          </div>,
          // Inside the page's main landmark, where the popover's trigger is.
          trigger.current?.closest("main") ?? document.body,
        )}
    </div>
  );
}

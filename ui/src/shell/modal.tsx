// The page's modal views as native modal dialogs: focus moves in when one opens, Tab stays inside,
// what lies behind is inert, and the focus goes back to what opened it when it closes (or to the
// composer when that is gone).
import { useLayoutEffect, useRef, type HTMLAttributes, type MouseEvent, type ReactNode } from "react";

/** The stacking layers of the modal views: a dialog of a higher layer always lies above a lower one. */
export const modalLayers = { notice: 20, update: 30, capture: 40 } as const;

const focusable =
  'button:not(:disabled), input:not(:disabled):not([type="hidden"]), select:not(:disabled), textarea:not(:disabled), ' +
  'a[href], summary, [tabindex]:not([tabindex="-1"])';
const textField =
  'input:not(:disabled):not([readonly]):not([type="checkbox"]):not([type="radio"]):not([type="hidden"]), ' +
  "textarea:not(:disabled):not([readonly])";

/** The controls inside `root` that Tab reaches, in order: those drawn (not in a closed disclosure). */
function tabStops(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusable)].filter((element) => element.getClientRects().length > 0);
}

/** The first control inside `root` that takes the focus, or null. */
export function firstFocusable(root: ParentNode): HTMLElement | null {
  return tabStops(root)[0] ?? null;
}

/** The first field of `root` that takes typed text, else its first control. */
export function firstTextField(root: ParentNode): HTMLElement | null {
  return root.querySelector<HTMLElement>(textField) ?? firstFocusable(root);
}

function layerOf(dialog: HTMLDialogElement): number {
  return Number(dialog.dataset.layer ?? 0);
}

/** Whether `a` belongs above `b`: by layer, then by the page's order. */
function above(a: HTMLDialogElement, b: HTMLDialogElement): boolean {
  if (layerOf(a) !== layerOf(b)) return layerOf(a) > layerOf(b);
  return (b.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

// The dialogs shown as modal by showModalInPlace; one closed since is no longer open.
const shownModal = new WeakSet<HTMLDialogElement>();

function openModals(): HTMLDialogElement[] {
  return [...document.querySelectorAll<HTMLDialogElement>("dialog[data-layer]")].filter(
    (dialog) => dialog.open && shownModal.has(dialog),
  );
}

/** The modal dialog the user works in: the one above all others. */
export function topModal(): HTMLDialogElement | null {
  return openModals().reduce<HTMLDialogElement | null>((top, dialog) => (top === null || above(dialog, top) ? dialog : top), null);
}

/**
 * Shows `dialog` as a modal dialog where it belongs: a modal shown later lies above the earlier
 * ones, so those that belong above it are shown again, lowest first. The focus stays where it was
 * when it was inside one of them.
 */
export function showModalInPlace(dialog: HTMLDialogElement): void {
  const focused = document.activeElement;
  dialog.showModal();
  shownModal.add(dialog);
  const higher = openModals()
    .filter((other) => other !== dialog && above(other, dialog))
    .sort((a, b) => (above(a, b) ? 1 : -1));
  for (const other of higher) {
    other.close();
    other.showModal();
  }
  if (focused instanceof HTMLElement && higher.some((other) => other.contains(focused))) focused.focus();
}

function usable(element: Element | null): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    element.closest("[inert]") === null
  );
}

interface ModalDialogProps extends Omit<HTMLAttributes<HTMLDialogElement>, "onMouseDown"> {
  layer: number;
  /** Where the focus goes when the dialog opens; its first control by default, else the dialog. */
  initialFocus?: (dialog: HTMLDialogElement) => HTMLElement | null;
  /** Where the focus goes on closing when neither the opener nor another dialog can take it. */
  fallbackFocus: () => void;
  /** A press on the backdrop outside the dialog's content; none when only its buttons end it. */
  onBackdropPress?: () => void;
  children: ReactNode;
}

// How each open dialog takes the focus when it becomes the one the user works in again.
const refocusers = new WeakMap<HTMLDialogElement, () => void>();

/**
 * A modal view on the page's own terms: open while mounted, closed by the page state alone. Escape
 * never closes it by itself (the window's key listener decides what Escape does), so a dialog
 * without a close gesture stays up.
 */
export function ModalDialog({ layer, initialFocus, fallbackFocus, onBackdropPress, children, ...attributes }: ModalDialogProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const chooseInitial = useRef(initialFocus);
  chooseInitial.current = initialFocus;
  const fallback = useRef(fallbackFocus);
  fallback.current = fallbackFocus;
  // The control that last had the focus inside, and whether the focus waits on the dialog itself
  // until that control takes it again.
  const lastFocused = useRef<HTMLElement | null>(null);
  const parked = useRef(false);

  useLayoutEffect(() => {
    const element = dialog.current!;
    const opener = document.activeElement;
    let wanted = true;
    const focusInitial = () => {
      const target = chooseInitial.current ? chooseInitial.current(element) : firstFocusable(element);
      (target ?? element).focus();
    };
    refocusers.set(element, focusInitial);
    showModalInPlace(element);
    if (topModal() === element) focusInitial();

    const onKeyDown = (event: KeyboardEvent) => {
      // The window's listener still sees the key; only the dialog's own closing is prevented.
      if (event.key === "Escape") event.preventDefault();
      // Tab goes round inside, never out to what lies behind or around the page.
      if (event.key !== "Tab" || event.defaultPrevented) return;
      const stops = tabStops(element);
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const edge = event.shiftKey ? at <= 0 : at === stops.length - 1 || at < 0;
      if (!edge) return;
      event.preventDefault();
      stops[event.shiftKey ? stops.length - 1 : 0].focus();
    };
    const onCancel = (event: Event) => event.preventDefault();
    const onClose = () => {
      if (wanted && element.isConnected && !element.open) showModalInPlace(element);
    };
    const onFocusIn = (event: FocusEvent) => {
      if (event.target === element) return;
      parked.current = false;
      if (event.target instanceof HTMLElement) lastFocused.current = event.target;
    };
    // A control disabled while it has the focus drops it to the page's body: the focus then waits
    // on the dialog itself until that control takes it again.
    let frame = 0;
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (!wanted || topModal() !== element) return;
        const active = document.activeElement;
        if (active !== null && active !== document.body) return;
        if (lastFocused.current?.isConnected) {
          parked.current = true;
          element.focus();
        } else {
          focusInitial();
        }
      });
    };
    element.addEventListener("keydown", onKeyDown);
    element.addEventListener("cancel", onCancel);
    element.addEventListener("close", onClose);
    element.addEventListener("focusin", onFocusIn);
    element.addEventListener("focusout", onFocusOut);
    return () => {
      wanted = false;
      cancelAnimationFrame(frame);
      refocusers.delete(element);
      element.removeEventListener("keydown", onKeyDown);
      element.removeEventListener("cancel", onCancel);
      element.removeEventListener("close", onClose);
      element.removeEventListener("focusin", onFocusIn);
      element.removeEventListener("focusout", onFocusOut);
      const active = document.activeElement;
      const hadFocus = active === null || active === document.body || element.contains(active);
      if (element.open) element.close();
      if (!hadFocus) return;
      // Back to the opener while it is still there and reachable, else into the dialog still
      // open above the page, else to the composer.
      const top = topModal();
      if (usable(opener) && opener !== document.body && (top === null || top.contains(opener))) opener.focus();
      else if (top !== null) (refocusers.get(top) ?? (() => (firstFocusable(top) ?? top).focus()))();
      else fallback.current();
    };
  }, []);

  // After every change of what it shows: the control the focus waited for takes it back, and a
  // focus lost with its control goes where the dialog puts it first.
  useLayoutEffect(() => {
    const element = dialog.current!;
    if (topModal() !== element) return;
    const active = document.activeElement;
    if (parked.current && active === element && usable(lastFocused.current) && element.contains(lastFocused.current)) {
      lastFocused.current.focus();
    } else if (active === null || active === document.body) {
      refocusers.get(element)?.();
    }
  });

  const onMouseDown = (event: MouseEvent<HTMLDialogElement>) => {
    if (event.target === event.currentTarget) onBackdropPress?.();
  };
  return (
    <dialog ref={dialog} data-layer={layer} tabIndex={-1} onMouseDown={onMouseDown} {...attributes}>
      {children}
    </dialog>
  );
}

import { Check, Download, HardDrive, LoaderCircle, RefreshCw, Sparkles, Trash2, X } from "lucide-react";
import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from "react";
import { catalogueMessage, shownMessage, type PageMessage } from "../errors";
import { formatBytes } from "../format";
import type { Translate } from "../i18n";
import type { ShellController } from "./controller";
import type { Gate } from "./derived";
import { ModalDialog, modalLayers } from "./modal";
import type { ShellState } from "./state";

const spinner = (size: number) => <LoaderCircle size={size} className="spin" aria-hidden="true" />;

interface NoticeProps {
  backdrop: string;
  dialog: string;
  role: "dialog" | "alertdialog";
  error?: boolean;
  mark: ReactNode;
  title: string;
  description: string;
  /** The inline message and the announcement, when this notice is where the user looks. */
  message: PageMessage | null;
  announcement?: PageMessage | null;
  controller: ShellController;
  t: Translate;
  children?: ReactNode;
}

function Notice({ backdrop, dialog, role, error, mark, title, description, message, announcement, controller, t, children }: NoticeProps) {
  const titleId = useId();
  const descriptionId = useId();
  return (
    <ModalDialog
      className={backdrop}
      layer={modalLayers.notice}
      role={role === "alertdialog" ? "alertdialog" : undefined}
      aria-labelledby={titleId}
      aria-describedby={descriptionId}
      data-error={error === undefined ? undefined : String(error)}
      fallbackFocus={() => controller.capture.focusComposerNow()}
    >
      <section className={dialog}>
        <span className="notice-mark" aria-hidden="true">
          {mark}
        </span>
        <h2 id={titleId}>{title}</h2>
        <p id={descriptionId}>{description}</p>
        <MessageLine message={message} announcement={announcement} t={t} />
        {children && <div className="notice-actions">{children}</div>}
      </section>
    </ModalDialog>
  );
}

interface ViewProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
  /** The inline message and the announcement, when this view is where the user looks. */
  message?: PageMessage | null;
  announcement?: PageMessage | null;
}

export function StartupGate({ gate, state, controller, t, message = null, announcement = null }: ViewProps & { gate: Exclude<Gate, null> }) {
  const classes = {
    backdrop: "preferences-backdrop startup-gate",
    dialog: "security-notice startup-notice",
    message,
    announcement,
    controller,
    t,
  };
  if (gate === "platform") {
    const checking = state.platformChecking;
    const failed = state.platformCheckFailed || state.platformCompatibility !== null;
    if (!failed) {
      return (
        <Notice {...classes} role="alertdialog" error={false} mark={spinner(18)}
          title={t("startup.windows.checkingTitle")} description={t("startup.windows.checkingDescription")} />
      );
    }
    return (
      <Notice {...classes} role="alertdialog" error={true} mark={checking ? spinner(18) : <Download size={18} />}
        title={t("startup.windows.failedTitle")} description={t("startup.windows.failedDescription")}>
        <button type="button" className="secondary" disabled={checking} onClick={() => controller.startUp.quit()}>
          {t("common.quit")}
        </button>
        <button type="button" className="primary" disabled={checking} onClick={() => void controller.startUp.checkPlatform()}>
          {checking ? spinner(14) : <RefreshCw size={14} aria-hidden="true" />}
          {t("startup.windows.retry")}
        </button>
      </Notice>
    );
  }

  const checking = state.storageChecking;
  const readiness = state.storageReadiness;
  const failed = state.storageCheckFailed;
  const low = !failed && readiness !== null && !readiness.sufficient;
  if (!failed && !low) {
    return (
      <Notice {...classes} role="alertdialog" error={false} mark={spinner(18)}
        title={t("startup.storage.checkingTitle")} description={t("startup.storage.checkingDescription")} />
    );
  }
  const mark = checking ? spinner(18) : <HardDrive size={18} />;
  const quit = (
    <button type="button" className="secondary" disabled={checking} onClick={() => controller.startUp.quit()}>
      {t("common.quit")}
    </button>
  );
  if (failed || !readiness) {
    return (
      <Notice {...classes} role="alertdialog" error={true} mark={mark}
        title={t("startup.storage.failedTitle")} description={t("startup.storage.failedDescription")}>
        {quit}
        <button type="button" className="primary" disabled={checking} onClick={() => void controller.startUp.checkStorage()}>
          {checking ? spinner(14) : <RefreshCw size={14} aria-hidden="true" />}
          {t("startup.storage.retry")}
        </button>
      </Notice>
    );
  }
  return (
    <Notice {...classes} role="alertdialog" error={true} mark={mark} title={t("startup.storage.lowTitle")}
      description={t("startup.storage.lowDescription", {
        available: formatBytes(readiness.availableBytes),
        required: formatBytes(readiness.requiredBytes),
      })}>
      {quit}
      <button type="button" className="primary" disabled={checking} onClick={() => void controller.startUp.clearCacheAndRetry()}>
        {checking ? spinner(14) : <Trash2 size={14} aria-hidden="true" />}
        {t("startup.storage.clearAndRetry")}
      </button>
    </Notice>
  );
}

export function ModelSetupPrompt({ state, controller, t, message = null, announcement = null }: ViewProps) {
  return (
    <Notice backdrop="preferences-backdrop startup-gate" dialog="security-notice startup-notice model-setup-notice"
      role="dialog" mark={<Sparkles size={18} />} title={t("startup.model.title")}
      description={t("startup.model.description")} message={message} announcement={announcement} controller={controller} t={t}>
      <button type="button" className="secondary"
        onClick={() => controller.store.set({ modelSetupOpen: false, settingsOpen: true })}>
        {t("model.setup")}
      </button>
      {state.modelSettings.cloudAvailable && (
        <button type="button" className="primary" disabled={state.signingIn} onClick={() => void controller.cloud.beginSignIn()}>
          {state.signingIn && spinner(14)}
          {t("settings.cloud.connect")}
        </button>
      )}
    </Notice>
  );
}

export function SecurityNotice({ controller, t, message = null, announcement = null }: Omit<ViewProps, "state">) {
  return (
    <Notice backdrop="preferences-backdrop" dialog="security-notice" role="dialog" mark={<Sparkles size={18} />}
      title={t("security.title")} description={t("security.description")} message={message} announcement={announcement}
      controller={controller} t={t}>
      <button type="button" className="secondary" onClick={() => void controller.startUp.answerSecurityNotice(false)}>
        {t("common.notNow")}
      </button>
      <button type="button" className="primary" onClick={() => void controller.startUp.answerSecurityNotice(true)}>
        {t("common.continue")}
      </button>
    </Notice>
  );
}

/** The update offer's card; `title` labels the view it stands in. */
function UpdateOffer({ state, controller, t, titleId, children }: ViewProps & { titleId: string; children?: ReactNode }) {
  const update = state.availableUpdate!;
  const installing = state.updateInstalling;
  // While the install runs its buttons refuse a press but keep the focus, which would otherwise
  // fall to the page's body.
  const busy = installing || undefined;
  return (
    <>
      <span className="update-mark" aria-hidden="true">
        <Sparkles size={18} />
      </span>
      <div className="update-dialog-copy">
        <span className="update-version">v{update.version}</span>
        <h2 id={titleId}>{t("settings.update.availableTitle")}</h2>
        <p>{t("settings.update.availableDescription")}</p>
      </div>
      {update.notes && (
        <section className="update-notes">
          <h3>{t("settings.update.releaseNotes")}</h3>
          <p>{update.notes}</p>
        </section>
      )}
      {state.updateError && <p className="update-error">{state.updateError}</p>}
      {children}
      <div className="notice-actions">
        <button type="button" className="secondary" aria-disabled={busy} onClick={() => controller.cloud.dismissUpdate()}>
          {t("settings.update.later")}
        </button>
        {state.updateError && (
          <button type="button" className="secondary" aria-disabled={busy} onClick={() => controller.cloud.openDownloadPage()}>
            {t("settings.update.downloadInstaller")}
          </button>
        )}
        <button type="button" className="primary" aria-disabled={busy} onClick={() => void controller.cloud.runUpdateInstall()}>
          {installing && spinner(14)}
          {installing ? t("settings.update.installing") : t("settings.update.install")}
        </button>
      </div>
    </>
  );
}

/** The offer that answers the user's own check: a modal dialog that takes the focus. */
export function UpdateDialog({ state, controller, t, message = null, announcement = null }: ViewProps) {
  const titleId = useId();
  if (!state.availableUpdate) return null;
  return (
    <ModalDialog
      className="preferences-backdrop update-backdrop"
      layer={modalLayers.update}
      aria-labelledby={titleId}
      fallbackFocus={() => controller.capture.focusComposerNow()}
      onBackdropPress={() => controller.cloud.dismissUpdate()}
    >
      <section className="update-dialog">
        <UpdateOffer state={state} controller={controller} t={t} titleId={titleId}>
          <MessageLine message={message} announcement={announcement} t={t} />
        </UpdateOffer>
      </section>
    </ModalDialog>
  );
}

/**
 * The offer found by the automatic check: a notice above the composer, a landmark named by its
 * title, that leaves the focus and the user's typing where they are and stays until answered.
 */
export function UpdateNotice({ state, controller, t }: ViewProps) {
  const titleId = useId();
  const notice = useRef<HTMLElement>(null);
  const { set } = controller.store;
  // Said politely once it shows; a turn that hid it and ended shows it again.
  useEffect(() => set({ announcement: catalogueMessage("settings.update.availableTitle") }), [set]);
  // Answered from the keyboard, it takes its focused button with it: the composer takes the focus.
  useLayoutEffect(() => {
    const element = notice.current;
    return () => {
      if (element?.contains(document.activeElement)) controller.capture.focusComposerNow();
    };
  }, [controller]);
  if (!state.availableUpdate) return null;
  return (
    <section ref={notice} className="update-dialog update-notice" aria-labelledby={titleId}>
      <UpdateOffer state={state} controller={controller} t={t} titleId={titleId} />
    </section>
  );
}

// Every message and announcement said so far. One shown again (its line moves into a dialog that
// opens or back when it closes, or it returns after a break) is drawn but not said again.
const said = new WeakSet<PageMessage>();

/**
 * Whether this view may say `message`: it is the first to show it and has shown it ever since.
 * A view that says a message marks it said once the page shows it.
 */
export function useSaidOnce(message: PageMessage | null): boolean {
  const own = useRef<PageMessage | null>(null);
  if (message !== own.current) own.current = message !== null && !said.has(message) ? message : null;
  const live = message !== null && own.current === message;
  useEffect(() => {
    if (live && message !== null) said.add(message);
  });
  return live;
}

// Each message drawn anew for each outcome, so that the same words twice are said twice.
const serials = new WeakMap<PageMessage, number>();
let lastSerial = 0;

function serialOf(message: PageMessage): number {
  let serial = serials.get(message);
  if (serial === undefined) {
    serial = ++lastSerial;
    serials.set(message, serial);
  }
  return serial;
}

/**
 * The inline message inside its two live regions, and the page's announcement inside two regions
 * of its own, heard but not drawn. They stay in place while their view is shown, so that a change
 * of their content is said once: outcomes and announcements politely, errors at once. Each region
 * is read whole, so the message and the announcement never share one.
 */
export function MessageLine({ message, announcement = null, t }: { message: PageMessage | null; announcement?: PageMessage | null; t: Translate }) {
  const { text, english } = message ? shownMessage(message, t) : { text: "", english: false };
  const sayMessage = useSaidOnce(message);
  const sayAnnouncement = useSaidOnce(announcement);
  const line =
    message && text !== "" ? (
      <p key={serialOf(message)} className="inline-message" data-error={String(message.error)} title={text} tabIndex={-1}>
        {message.error ? <X size={12} aria-hidden="true" /> : <Check size={12} aria-hidden="true" />}
        <span lang={english ? "en" : undefined}>{text}</span>
      </p>
    ) : null;
  const spoken = announcement && sayAnnouncement ? shownMessage(announcement, t) : null;
  const heard =
    announcement && spoken ? (
      <span key={serialOf(announcement)} lang={spoken.english ? "en" : undefined}>
        {spoken.text}
      </span>
    ) : null;
  return (
    <div className="message-line">
      <div role="status">{line && sayMessage && !message?.error && line}</div>
      <div role="alert">{line && sayMessage && message?.error && line}</div>
      <div className="visually-hidden" role="status">{!announcement?.error && heard}</div>
      <div className="visually-hidden" role="alert">{announcement?.error && heard}</div>
      {line && !sayMessage && line}
    </div>
  );
}

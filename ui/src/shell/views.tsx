import { Check, Download, HardDrive, LoaderCircle, RefreshCw, Sparkles, Trash2, X } from "lucide-react";
import { useId, type ReactNode } from "react";
import { shownMessage, type PageMessage } from "../errors";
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
  /** The inline message, when this notice is where the user looks. */
  message: PageMessage | null;
  controller: ShellController;
  t: Translate;
  children?: ReactNode;
}

function Notice({ backdrop, dialog, role, error, mark, title, description, message, controller, t, children }: NoticeProps) {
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
        <MessageLine message={message} t={t} />
        {children && <div className="notice-actions">{children}</div>}
      </section>
    </ModalDialog>
  );
}

interface ViewProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
  /** The inline message, when this view is where the user looks. */
  message?: PageMessage | null;
}

export function StartupGate({ gate, state, controller, t, message = null }: ViewProps & { gate: Exclude<Gate, null> }) {
  const classes = {
    backdrop: "preferences-backdrop startup-gate",
    dialog: "security-notice startup-notice",
    message,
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

export function ModelSetupPrompt({ state, controller, t, message = null }: ViewProps) {
  return (
    <Notice backdrop="preferences-backdrop startup-gate" dialog="security-notice startup-notice model-setup-notice"
      role="dialog" mark={<Sparkles size={18} />} title={t("startup.model.title")}
      description={t("startup.model.description")} message={message} controller={controller} t={t}>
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

export function SecurityNotice({ controller, t, message = null }: Omit<ViewProps, "state">) {
  return (
    <Notice backdrop="preferences-backdrop" dialog="security-notice" role="dialog" mark={<Sparkles size={18} />}
      title={t("security.title")} description={t("security.description")} message={message} controller={controller} t={t}>
      <button type="button" className="secondary" onClick={() => void controller.startUp.answerSecurityNotice(false)}>
        {t("common.notNow")}
      </button>
      <button type="button" className="primary" onClick={() => void controller.startUp.answerSecurityNotice(true)}>
        {t("common.continue")}
      </button>
    </Notice>
  );
}

export function UpdateDialog({ state, controller, t, message = null }: ViewProps) {
  const titleId = useId();
  const update = state.availableUpdate;
  if (!update) return null;
  const installing = state.updateInstalling;
  return (
    <ModalDialog
      className="preferences-backdrop update-backdrop"
      layer={modalLayers.update}
      aria-labelledby={titleId}
      fallbackFocus={() => controller.capture.focusComposerNow()}
      onBackdropPress={() => controller.cloud.dismissUpdate()}
    >
      <section className="update-dialog">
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
        {state.updateError && (
          <p className="update-error" role="alert">
            {state.updateError}
          </p>
        )}
        <MessageLine message={message} t={t} />
        <div className="notice-actions">
          <button type="button" className="secondary" disabled={installing} onClick={() => controller.cloud.dismissUpdate()}>
            {t("settings.update.later")}
          </button>
          {state.updateError && (
            <button type="button" className="secondary" disabled={installing} onClick={() => controller.cloud.openDownloadPage()}>
              {t("settings.update.downloadInstaller")}
            </button>
          )}
          <button type="button" className="primary" disabled={installing} onClick={() => void controller.cloud.runUpdateInstall()}>
            {installing && spinner(14)}
            {installing ? t("settings.update.installing") : t("settings.update.install")}
          </button>
        </div>
      </section>
    </ModalDialog>
  );
}

/**
 * The inline message inside its two live regions, which stay in place while their view is shown so
 * that a change of their content is announced once: outcomes politely, errors at once.
 */
export function MessageLine({ message, t }: { message: PageMessage | null; t: Translate }) {
  const { text, english } = message ? shownMessage(message, t) : { text: "", english: false };
  const line =
    message && text !== "" ? (
      <p className="inline-message" data-error={String(message.error)} title={text} tabIndex={-1}>
        {message.error ? <X size={12} aria-hidden="true" /> : <Check size={12} aria-hidden="true" />}
        <span lang={english ? "en" : undefined}>{text}</span>
      </p>
    ) : null;
  return (
    <div className="message-line">
      <div role="status">{line && !message?.error && line}</div>
      <div role="alert">{line && message?.error && line}</div>
    </div>
  );
}

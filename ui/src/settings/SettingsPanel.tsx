import { Check, ChevronDown, LoaderCircle, RefreshCw, Sparkles, Trash2, X } from "lucide-react";
import { useId } from "react";
import type { PageMessage } from "../errors";
import { formatBytes } from "../format";
import { supportedLanguages, useI18n, type LanguagePreference, type MessageKey, type Translate } from "../i18n";
import { cloudImageOptions } from "../picker";
import type { ShellController } from "../shell/controller";
import { firstTextField, ModalDialog, modalLayers } from "../shell/modal";
import type { ShellState } from "../shell/state";
import { MessageLine } from "../shell/views";
import { fieldErrorOf, ModelEditor } from "./ModelEditor";
import type { ShortcutAction } from "./operations";
import { copyShortcutLabel, shortcutOptions } from "./shortcuts";

interface PanelProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
}

const shortcutRows: Array<{ action: ShortcutAction; label: MessageKey; description: MessageKey }> = [
  { action: "useClipboard", label: "settings.shortcut.useClipboard", description: "settings.shortcut.useClipboardDescription" },
  { action: "newTask", label: "settings.shortcut.newTask", description: "settings.shortcut.newTaskDescription" },
  { action: "openApp", label: "settings.shortcut.openApp", description: "settings.shortcut.openAppDescription" },
];

/** Whether the agent model's draft is set to the cloud. */
export function cloudAgentSelected(state: Pick<ShellState, "modelDrafts">): boolean {
  return state.modelDrafts.some((draft) => draft.capability === "agent" && draft.kind === "corvane-cloud");
}

function CloudBox({ state, controller, t }: PanelProps) {
  const { modelSettings, cloudCatalog, cloudBalanceBlocked, signingIn } = state;
  const signedIn = modelSettings.cloudAuthenticated;
  const empty = signedIn && (cloudBalanceBlocked || (cloudCatalog !== null && cloudCatalog.credits <= 0));
  const selected = signedIn && cloudAgentSelected(state);
  const refresh = (
    <button type="button" className="secondary" onClick={() => void controller.cloud.refreshCloudCatalog(false)}>
      <RefreshCw size={13} aria-hidden="true" />
      {t("settings.cloud.refresh")}
    </button>
  );
  let text: string;
  let actions;
  if (empty) {
    text = t("settings.cloud.noBalance");
    actions = (
      <>
        <button type="button" className="primary" onClick={() => void controller.cloud.openCreditsPage()}>
          {t("settings.cloud.addFunds")}
        </button>
        {refresh}
      </>
    );
  } else if (selected) {
    text = t("settings.cloud.selected");
    actions = (
      <>
        <span className="cloud-connected">
          <Check size={13} aria-hidden="true" />
          {t("common.connected")}
        </span>
        {refresh}
      </>
    );
  } else if (signedIn) {
    text = t("settings.cloud.connected");
    const agent = state.modelDrafts.find((draft) => draft.capability === "agent");
    actions = (
      <button
        type="button"
        className="primary"
        onClick={() => agent && controller.settings.changeDraftProvider(agent.id, "corvane-cloud")}
      >
        {t("settings.cloud.use")}
      </button>
    );
  } else {
    text = t("settings.cloud.signedOut");
    actions = (
      <button type="button" className="primary" disabled={signingIn} onClick={() => void controller.cloud.beginSignIn()}>
        {signingIn && <LoaderCircle size={14} className="spin" aria-hidden="true" />}
        {t("settings.cloud.connect")}
      </button>
    );
  }
  return (
    <div className="cloud-recommendation" data-connected={String(signedIn)}>
      <div className="cloud-recommendation-copy">
        <div className="cloud-recommendation-title">
          <span className="cloud-recommendation-icon">
            <Sparkles size={14} aria-hidden="true" />
          </span>
          <strong>Corvane Cloud</strong>
          <span className="cloud-recommendation-badge">{t("common.recommended")}</span>
        </div>
        <p>{text}</p>
        <div className="cloud-recommendation-benefits">
          <span>{t("settings.cloud.noKey")}</span>
          <span>{t("settings.cloud.catalog")}</span>
        </div>
      </div>
      <div className="cloud-recommendation-actions">{actions}</div>
    </div>
  );
}

function CloudImageCard({ state, controller, t, locale }: PanelProps & { locale: string }) {
  const options = cloudImageOptions(state.cloudCatalog, locale);
  if (!cloudAgentSelected(state) || options.length === 0) return null;
  const preferred = state.cloudCatalog?.preferences?.imageModelId;
  const value = typeof preferred === "string" && preferred !== "" ? preferred : options[0].id;
  return (
    <section className="model-card" role="group" aria-label={`${t("model.image")} · Corvane Cloud`}>
      <header className="model-card-header">
        <span data-capability="image">{t("model.image")}</span>
        <small className="cloud-connected">
          <Check size={13} aria-hidden="true" />
          {t("common.recommended")}
        </small>
      </header>
      <div className="cloud-provider">
        <label>
          <span>{t("model.provider")}</span>
          <input type="text" value="Corvane Cloud" readOnly />
        </label>
        <label>
          <span>{t("model.imageName")}</span>
          <select
            value={value}
            disabled={state.busyAction !== "" || state.cloudBalanceBlocked}
            onChange={(event) => void controller.settings.chooseCloudImageModel(event.currentTarget.value)}
          >
            {!options.some((option) => option.id === value) && <option value={value}>{value}</option>}
            {options.map((option) => (
              <option key={option.id} value={option.id}>{`${option.name} · ${option.provider}`}</option>
            ))}
          </select>
        </label>
        <small>{t("settings.cloud.imagePreferred")}</small>
      </div>
    </section>
  );
}

export function SettingsPanel({
  state,
  controller,
  t,
  message = null,
  announcement = null,
}: PanelProps & { message?: PageMessage | null; announcement?: PageMessage | null }) {
  const { locale, preference, setPreference } = useI18n();
  const titleId = useId();
  const { settings } = controller;
  const usage = state.storageUsage;
  // An error that belongs to a field shows beside it; every other message in the panel's footer.
  const fieldError = fieldErrorOf(message, state.modelDrafts);
  return (
    <ModalDialog
      className="preferences-backdrop"
      layer={modalLayers.notice}
      aria-labelledby={titleId}
      initialFocus={firstTextField}
      fallbackFocus={() => controller.capture.focusComposerNow()}
      onBackdropPress={() => settings.close()}
    >
      <aside className="preferences">
        <header className="preferences-header">
          <div>
            <h2 id={titleId}>{t("settings.title")}</h2>
            <small>{t("settings.subtitle")}</small>
          </div>
          <button type="button" className="preferences-close" onClick={() => settings.close()}>
            {t("common.close")}
            <X size={14} aria-hidden="true" />
          </button>
        </header>

        <section className="preference-section" data-section="models">
          <h3>{t("settings.models.title")}</h3>
          <small>{t("settings.models.description")}</small>
          {state.modelSettings.cloudAvailable && <CloudBox state={state} controller={controller} t={t} />}
          <div className="model-list">
            <CloudImageCard state={state} controller={controller} t={t} locale={locale} />
            <ModelEditor state={state} controller={controller} t={t} fieldError={fieldError} />
          </div>
        </section>

        <section className="preference-section" data-section="workspace">
          <h3>{t("settings.workspace.title")}</h3>
          <label className="preference-toggle">
            <span>
              <strong>{t("settings.workspace.toggle")}</strong>
              <small>{t("settings.workspace.remembered")}</small>
            </span>
            <input
              type="checkbox"
              checked={state.workspaceAccessEnabled}
              onChange={(event) => void controller.startUp.changeWorkspaceAccess(event.currentTarget.checked)}
            />
          </label>
          <details className="preference-details">
            <summary>
              {t("settings.workspace.securityTitle")}
              <ChevronDown size={14} aria-hidden="true" />
            </summary>
            <small>{t("settings.workspace.securityDescription")}</small>
          </details>
        </section>

        <section className="preference-section" data-section="language">
          <h3>{t("settings.language.title")}</h3>
          <small>{t("settings.language.description")}</small>
          <select
            aria-label={t("settings.language.title")}
            value={preference}
            onChange={(event) => setPreference(event.currentTarget.value as LanguagePreference)}
          >
            <option value="system">{t("language.system")}</option>
            {supportedLanguages.map((language) => (
              <option key={language.code} value={language.code}>
                {language.nativeName}
              </option>
            ))}
          </select>
        </section>

        <section className="preference-section" data-section="shortcuts">
          <h3>{t("settings.shortcut.title")}</h3>
          <small>{t("settings.shortcut.description")}</small>
          <div className="shortcut-settings-list">
            <div className="shortcut-setting-row">
              <span>
                <strong>{t("settings.shortcut.copy")}</strong>
                <small>{t("settings.shortcut.copyDescription")}</small>
              </span>
              <kbd>{copyShortcutLabel}</kbd>
            </div>
            {shortcutRows.map(({ action, label, description }) => (
              <div className="shortcut-setting-row" key={action}>
                <span>
                  <strong>{t(label)}</strong>
                  <small>{t(description)}</small>
                </span>
                <select
                  aria-label={t(label)}
                  data-action={action}
                  value={state.shortcutTexts[action]}
                  onChange={(event) => void settings.changeShortcut(action, event.currentTarget.value)}
                >
                  {shortcutOptions(state.shortcutTexts[action]).map((choice) => (
                    <option key={choice.value} value={choice.value}>
                      {choice.label}
                    </option>
                  ))}
                </select>
              </div>
            ))}
          </div>
        </section>

        <section className="preference-section storage-preference">
          <h3>{t("settings.storage.title")}</h3>
          <small>{t("settings.storage.description")}</small>
          <div className="storage-summary">
            <span>
              {usage
                ? t("settings.storage.usage", { cache: formatBytes(usage.cacheBytes), total: formatBytes(usage.totalBytes) })
                : t("common.loading")}
            </span>
            <button
              type="button"
              className="secondary"
              disabled={state.clearingCache}
              onClick={() => void settings.clearStorageCache()}
            >
              <Trash2 size={13} aria-hidden="true" />
              {state.clearingCache ? t("settings.storage.clearing") : t("settings.storage.clear")}
            </button>
          </div>
        </section>

        <section className="preference-section about-preference">
          <h3>{t("settings.about.title")}</h3>
          <small>{t("settings.about.description")}</small>
          <div className="about-summary">
            <span className="about-mark">
              <Sparkles size={15} aria-hidden="true" />
            </span>
            <div>
              <strong>Corvane</strong>
              <small>{t("settings.about.version", { version: state.versionText })}</small>
            </div>
            <button
              type="button"
              className="secondary"
              disabled={state.updateChecking}
              onClick={() => void controller.cloud.runUpdateCheck(true)}
            >
              <RefreshCw size={13} className={state.updateChecking ? "spin" : undefined} aria-hidden="true" />
              {state.updateChecking ? t("settings.update.checking") : t("settings.update.check")}
            </button>
          </div>
          {state.updateFeedback && <small className="update-feedback">{t(state.updateFeedback)}</small>}
        </section>

        <footer className="preferences-footer">
          <MessageLine message={fieldError ? null : message} announcement={announcement} t={t} />
          <button type="button" className="secondary" onClick={() => settings.close()}>
            {t("settings.close")}
          </button>
        </footer>
      </aside>
    </ModalDialog>
  );
}

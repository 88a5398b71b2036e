import { Plus, Trash2, X } from "lucide-react";
import { useId, useLayoutEffect, useRef, type ReactNode } from "react";
import { shownMessage, type PageMessage } from "../errors";
import type { Translate } from "../i18n";
import {
  baseUrlExample,
  keyIsStored,
  modelIdPlaceholder,
  providerChoices,
  providerOptionLabel,
  type DraftField,
} from "../models";
import type { DiscoveredModel, SaveModelInput } from "../records";
import type { ShellController } from "../shell/controller";
import type { ShellState } from "../shell/state";
import { useSaidOnce } from "../shell/views";

interface EditorProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
  fieldError: FieldError | null;
}

/** A refusal shown beside the field of a draft it names. */
export interface FieldError {
  id: string;
  field: DraftField;
  message: PageMessage;
}

/** The field the inline message names, while its draft is still in the editor. */
export function fieldErrorOf(message: PageMessage | null, drafts: SaveModelInput[]): FieldError | null {
  if (!message || !message.error || !("text" in message) || !message.field) return null;
  const { id, field } = message.field;
  return drafts.some((draft) => draft.id === id) ? { id, field, message } : null;
}

interface FieldProps {
  label: string;
  field: DraftField;
  error: FieldError | null;
  t: Translate;
  children: (described: { "aria-invalid"?: true; "aria-describedby"?: string }) => ReactNode;
}

/** A labelled field; a field in error is marked so and described by the refusal shown under it. */
function Field({ label, field, error, t, children }: FieldProps) {
  const errorId = useId();
  const failed = error !== null && error.field === field;
  // Said when it first shows, not again when the panel opens once more.
  const say = useSaidOnce(failed ? error.message : null);
  return (
    <>
      <label>
        <span>{label}</span>
        {children(failed ? { "aria-invalid": true, "aria-describedby": errorId } : {})}
      </label>
      {failed && (
        <p className="field-error" id={errorId} role={say ? "alert" : undefined}>
          <X size={12} aria-hidden="true" />
          <FieldErrorText message={error.message} t={t} />
        </p>
      )}
    </>
  );
}

function FieldErrorText({ message, t }: { message: PageMessage; t: Translate }) {
  const { text, english } = shownMessage(message, t);
  return english ? <span lang="en">{text}</span> : text;
}

const badges: Record<string, "model.agent" | "model.image" | "model.text"> = {
  agent: "model.agent",
  image: "model.image",
  text: "model.text",
};

/** The label of a listed model: its id, or its name and id when they differ. */
export function discoveredLabel(model: DiscoveredModel): string {
  return model.name === model.id ? model.id : `${model.name} · ${model.id}`;
}

function ModelCard({ draft, state, controller, t, fieldError }: EditorProps & { draft: SaveModelInput }) {
  const { settings } = controller;
  const { modelSettings, busyAction, cloudBalanceBlocked } = state;
  const saved = modelSettings.models.find((model) => model.id === draft.id);
  const listed = state.discoveredModels[draft.id];
  const hasList = Array.isArray(listed) && listed.length > 0;
  const busy = busyAction !== "";
  const edit = (fields: Partial<SaveModelInput>) => settings.editDraft(draft.id, fields);
  const cloud = draft.kind === "corvane-cloud";

  const error = fieldError?.id === draft.id ? fieldError : null;
  // A refusal that names a field of this card moves the focus there, once per refusal.
  const card = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (error) card.current?.querySelector<HTMLElement>('[aria-invalid="true"]')?.focus();
  }, [error?.message]);

  let cloudNote = t("settings.cloud.providerDisconnected");
  if (modelSettings.cloudAuthenticated) {
    cloudNote = cloudBalanceBlocked ? t("settings.cloud.noBalance") : t("settings.cloud.providerConnected");
  }

  return (
    // Its fields and buttons repeat on every card: the group's name says which model they are of.
    <section className="model-card" role="group" aria-label={cardName(draft, t)} data-model-id={draft.id} ref={card}>
      <header className="model-card-header">
        <span data-capability={draft.capability}>{t(badges[draft.capability] ?? "model.text")}</span>
        {draft.capability !== "agent" && (
          <button
            type="button"
            className="model-remove"
            aria-label={t("model.remove", { name: draft.name })}
            title={t("model.remove", { name: draft.name })}
            onClick={() => settings.removeDraft(draft.id)}
          >
            <Trash2 size={13} aria-hidden="true" />
          </button>
        )}
      </header>
      <div className="provider-fields">
        {draft.capability === "text" && (
          <>
            <Field label={t("model.displayName")} field="name" error={error} t={t}>
              {(described) => (
                <input type="text" value={draft.name} onChange={(event) => edit({ name: event.currentTarget.value })} {...described} />
              )}
            </Field>
            <Field label={t("model.usageDescription")} field="description" error={error} t={t}>
              {(described) => (
                <textarea
                  value={draft.description}
                  placeholder={t("model.usagePlaceholder")}
                  onChange={(event) => edit({ description: event.currentTarget.value })}
                  {...described}
                />
              )}
            </Field>
          </>
        )}
        <label>
          <span>{t("model.provider")}</span>
          <select value={draft.kind} onChange={(event) => settings.changeDraftProvider(draft.id, event.currentTarget.value)}>
            {providerChoices(draft.capability, modelSettings.cloudAvailable).map((kind) => (
              <option key={kind} value={kind} disabled={kind === "corvane-cloud" && cloudBalanceBlocked}>
                {providerOptionLabel(kind, t)}
              </option>
            ))}
          </select>
        </label>
        {cloud ? (
          <small>{cloudNote}</small>
        ) : (
          <>
            <Field label={t("model.apiBaseUrl")} field="baseUrl" error={error} t={t}>
              {(described) => (
                <input
                  type="url"
                  value={draft.baseUrl}
                  placeholder={baseUrlExample}
                  onChange={(event) => edit({ baseUrl: event.currentTarget.value })}
                  {...described}
                />
              )}
            </Field>
            {hasList && (
              <label>
                <span>{t("model.availableModels")}</span>
                <select
                  value={listed.some((model) => model.id === draft.model) ? draft.model : ""}
                  onChange={(event) => edit({ model: event.currentTarget.value })}
                >
                  <option value="">{t("model.chooseOption")}</option>
                  {listed.map((model) => (
                    <option key={model.id} value={model.id}>
                      {discoveredLabel(model)}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <Field label={t("model.modelId")} field="model" error={error} t={t}>
              {(described) => (
                <input
                  type="text"
                  value={draft.model}
                  placeholder={modelIdPlaceholder(draft.kind, t)}
                  onChange={(event) => edit({ model: event.currentTarget.value })}
                  {...described}
                />
              )}
            </Field>
            <Field label={t("model.apiKey")} field="apiKey" error={error} t={t}>
              {(described) => (
                <input
                  type="password"
                  autoComplete="off"
                  value={draft.apiKey ?? ""}
                  placeholder={keyIsStored(draft, saved) ? t("model.storedCredential") : t("common.required")}
                  onChange={(event) => edit({ apiKey: event.currentTarget.value })}
                  {...described}
                />
              )}
            </Field>
            <div className="model-inline-actions">
              <button
                type="button"
                className="secondary model-test"
                disabled={busy}
                onClick={() => void settings.saveAndTestModel(draft.id)}
              >
                {busyAction === draft.id ? t("common.testing") : t("model.saveAndTest")}
              </button>
              <button type="button" className="secondary" disabled={busy} onClick={() => void settings.loadProviderModels(draft)}>
                {busyAction === `discover:${draft.id}`
                  ? t("common.loading")
                  : hasList
                    ? t("model.refreshList")
                    : t("model.loadFromProvider")}
              </button>
            </div>
          </>
        )}
      </div>
    </section>
  );
}

/** A card's name: the model's own name (the agent's capability) and its model id when it has one. */
export function cardName(draft: SaveModelInput, t: Translate): string {
  const name = draft.capability === "agent" ? t("model.agent") : draft.name.trim() || t(badges[draft.capability] ?? "model.text");
  const model = draft.model.trim();
  return model === "" ? name : `${name} · ${model}`;
}

/** The model cards, the add buttons, the key-storage note and the save button. */
export function ModelEditor({ state, controller, t, fieldError }: EditorProps) {
  const { settings } = controller;
  return (
    <>
      {state.modelDrafts.map((draft) => (
        <ModelCard key={draft.id} draft={draft} state={state} controller={controller} t={t} fieldError={fieldError} />
      ))}
      <div className="model-add-actions">
        <button type="button" className="secondary" onClick={() => settings.addDraft("text")}>
          <Plus size={13} aria-hidden="true" />
          {t("model.addText")}
        </button>
        <button type="button" className="secondary" onClick={() => settings.addDraft("image")}>
          <Plus size={13} aria-hidden="true" />
          {t("model.addImage")}
        </button>
      </div>
      <small>{t("settings.models.security")}</small>
      <div className="provider-actions">
        <button
          type="button"
          className="primary compact"
          disabled={state.busyAction !== ""}
          onClick={() => void settings.saveModelSetup()}
        >
          {state.busyAction === "save" ? t("common.saving") : t("model.saveSetup")}
        </button>
      </div>
    </>
  );
}

import { Send, Square } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { captureButtonLabel } from "../capture/capture";
import { ModelPicker } from "../settings/ModelPicker";
import type { Translate } from "../i18n";
import type { ShellController } from "../shell/controller";
import type { ShellState } from "../shell/state";
import { DRAFT_MAX_CHARS } from "./agent";

/** The text field grows with its content up to this height, then scrolls. */
export const COMPOSER_MAX_HEIGHT_PX = 132;

function fitHeight(field: HTMLTextAreaElement): void {
  field.style.height = "auto";
  field.style.height = `${Math.min(field.scrollHeight, COMPOSER_MAX_HEIGHT_PX)}px`;
}

interface ComposerProps {
  state: ShellState;
  controller: ShellController;
  t: Translate;
}

export function Composer({ state, controller, t }: ComposerProps) {
  const field = useRef<HTMLTextAreaElement | null>(null);
  const composing = useRef(false);
  const { draft, generating, captureActive } = state;

  useLayoutEffect(() => {
    if (draft === "" && field.current) field.current.style.height = "";
  }, [draft]);

  const canSend = controller.conversation.canSend();
  const placeholder = captureActive ? captureButtonLabel(state, t) : t("conversation.composerPlaceholder");
  return (
    <form
      className="chat-composer"
      onSubmit={(event) => {
        event.preventDefault();
        void controller.conversation.sendInstruction();
      }}
    >
      <textarea
        ref={(element) => {
          field.current = element;
          controller.capture.composerField = element;
        }}
        autoFocus
        rows={1}
        maxLength={DRAFT_MAX_CHARS}
        value={draft}
        disabled={captureActive}
        placeholder={placeholder}
        aria-label={t("conversation.messageAria")}
        onChange={(event) => {
          fitHeight(event.currentTarget);
          controller.conversation.setDraft(event.currentTarget.value);
        }}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={(event) => {
          if (event.key !== "Enter" || event.shiftKey) return;
          if (composing.current || event.nativeEvent.isComposing || event.keyCode === 229) return;
          event.preventDefault();
          if (controller.conversation.canSend()) void controller.conversation.sendInstruction();
        }}
      />
      {/* The placeholder as shown: one row cut with an ellipsis, which a text area's own cannot do. */}
      <span className="chat-composer-placeholder" aria-hidden="true">
        {placeholder}
      </span>
      <div className="chat-composer-actions">
        <ModelPicker
          options={controller.conversation.pickerOptions()}
          value={state.pickerKey}
          disabled={captureActive || generating || state.busyAction === "cloud-picker"}
          onChange={(key) => void controller.settings.choosePickerOption(key)}
          onConfigure={() => controller.settings.open()}
          t={t}
        />
        {generating ? (
          <button
            type="button"
            className="composer-send"
            data-mode="stop"
            disabled={state.stopping}
            aria-label={t("common.stop")}
            title={t("common.stop")}
            onClick={() => {
              // The stop button goes with the turn: the next step is the composer.
              void controller.conversation.stopTurn();
              field.current?.focus();
            }}
          >
            <Square size={12} fill="currentColor" aria-hidden="true" />
          </button>
        ) : (
          <button
            type="submit"
            className="composer-send"
            data-mode="send"
            disabled={!canSend}
            aria-label={t("conversation.sendAria")}
            title={t("conversation.sendTitle")}
          >
            <Send size={13} aria-hidden="true" />
            {t("common.send")}
            <kbd>↵</kbd>
          </button>
        )}
      </div>
    </form>
  );
}

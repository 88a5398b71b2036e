// The hotkey texts offered for each global shortcut, labelled with the keys of a Linux keyboard.

export interface ShortcutChoice {
  value: string;
  label: string;
}

export const shortcutChoices: readonly ShortcutChoice[] = [
  { value: "shift+super+Space", label: "Super + Shift + Space" },
  { value: "shift+super+KeyK", label: "Super + Shift + K" },
  { value: "shift+alt+Space", label: "Alt + Shift + Space" },
  { value: "alt+super+Space", label: "Super + Alt + Space" },
  { value: "alt+super+KeyK", label: "Super + Alt + K" },
  { value: "shift+super+KeyP", label: "Super + Shift + P" },
];

/** The fixed copy shortcut's key label. */
export const copyShortcutLabel = "Ctrl + C";

/** The choices for an action showing `current`: a text that is none of them is one more, shown as itself. */
export function shortcutOptions(current: string): ShortcutChoice[] {
  if (current === "" || shortcutChoices.some((choice) => choice.value === current)) return [...shortcutChoices];
  return [...shortcutChoices, { value: current, label: current }];
}

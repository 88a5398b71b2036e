// What every operation module of the page shell is given: the shared store, the page's current
// translation, the error mapping and the bridge's command call. No module sees another's insides.
import { invoke } from "../core";
import { mapError, type ShownText } from "../errors";
import type { Translate } from "../i18n";
import type { ShellStore } from "./state";

export interface ShellContext {
  readonly store: ShellStore;
  /** The translation of the language shown now; read it at each use, it follows a change. */
  readonly t: Translate;
  mapError(error: unknown): ShownText;
  /** Calls a core command through the bridge. */
  readonly invoke: typeof invoke;
}

export function shellContext(store: ShellStore, translate: () => Translate): ShellContext {
  return {
    store,
    get t() {
      return translate();
    },
    mapError: (error) => mapError(error, translate()),
    invoke,
  };
}

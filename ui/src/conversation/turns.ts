import type { PreviewBudget } from "../review/review";
import type { ShellStore } from "../shell/state";
import { updateTurns, type ConversationTurn } from "./agent";

/** Changes the conversation's turns; the previews of a turn no longer kept give their charges back. */
export class TurnEditor {
  constructor(
    private readonly store: ShellStore,
    private readonly previews: PreviewBudget,
  ) {}

  update(id: string, change: (turn: ConversationTurn) => ConversationTurn): void {
    const before = this.store.get().turns;
    this.store.set((state) => ({ turns: updateTurns(state.turns, id, change) }));
    this.releaseDropped(before);
  }

  /** Releases the previews of the turns of `before` that the state no longer holds. */
  releaseDropped(before: ConversationTurn[]): void {
    const kept = new Set(this.store.get().turns.map((turn) => turn.id));
    for (const turn of before) if (!kept.has(turn.id)) this.previews.release(turn.id);
  }
}

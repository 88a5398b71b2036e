// The page shell's operations, composed from one module per concern over the shared store. Each
// operation reads the state as it is when it runs (the store is synchronous), so event handlers
// and the key listener never act on a stale copy. The views call the modules' operations directly;
// the modules themselves see only the shell context and the few operations of others they use.
import { CaptureOperations } from "../capture/operations";
import { ConversationOperations } from "../conversation/operations";
import { TurnEditor } from "../conversation/turns";
import type { LanguageCode, Translate } from "../i18n";
import { ReviewOperations } from "../review/operations";
import { PreviewBudget } from "../review/review";
import { SettingsController } from "../settings/operations";
import { CloudAndUpdates } from "./cloud";
import { shellContext } from "./context";
import { keyListener } from "./keys";
import { StartUp } from "./startup";
import type { ShellStore } from "./state";

export class ShellController {
  /** Start-up gates, the security notice, the core's events and the first load. */
  readonly startUp: StartUp;
  /** Capture, progress and the task. */
  readonly capture: CaptureOperations;
  /** The composer, the agent's turns and the model picker's choice. */
  readonly conversation: ConversationOperations;
  /** The results: choosing, Apply, undo, copy and review copies. */
  readonly review: ReviewOperations;
  /** The cloud account, the version and updates. */
  readonly cloud: CloudAndUpdates;
  /** The settings panel and the model editor. */
  readonly settings: SettingsController;
  /** The window's key listener. */
  readonly onKeyDown: (event: KeyboardEvent) => void;

  constructor(
    readonly store: ShellStore,
    translate: () => Translate,
    language: () => LanguageCode = () => "en",
    readonly previews: PreviewBudget = new PreviewBudget(),
  ) {
    const context = shellContext(store, translate);
    const turns = new TurnEditor(store, previews);
    this.cloud = new CloudAndUpdates(context);
    this.review = new ReviewOperations(context, previews, turns);
    this.conversation = new ConversationOperations(context, { language, turns, review: this.review, cloud: this.cloud });
    this.capture = new CaptureOperations(context, { previews, deltas: this.conversation.deltas });
    this.startUp = new StartUp(context, { capture: this.capture, conversation: this.conversation, cloud: this.cloud });
    this.settings = new SettingsController(context, { cloud: this.cloud, pickerOptions: () => this.conversation.pickerOptions() });
    this.onKeyDown = keyListener(context);
  }
}

// The page shell's operations, composed from one module per concern over the shared store. Each
// operation reads the state as it is when it runs (the store is synchronous), so event handlers
// and the key listener never act on a stale copy. The views call the operations through this
// object; the modules themselves see only the shell context and the few operations they use.
import { CaptureOperations } from "../capture/operations";
import type { TextDeltaBuffer } from "../conversation/agent";
import { ConversationOperations } from "../conversation/operations";
import { TurnEditor } from "../conversation/turns";
import type { LanguageCode, Translate } from "../i18n";
import type { ModelPickerOption } from "../picker";
import type { AgentWorkspaceChange, CaptureProgress } from "../records";
import { ReviewOperations } from "../review/operations";
import { PreviewBudget, type ReviewAction, type ReviewSource } from "../review/review";
import { SettingsController } from "../settings/operations";
import { CloudAndUpdates } from "./cloud";
import { shellContext } from "./context";
import { keyListener } from "./keys";
import { StartUp } from "./startup";
import type { ShellStore } from "./state";

export class ShellController {
  private readonly startUp: StartUp;
  private readonly capture: CaptureOperations;
  private readonly conversation: ConversationOperations;
  private readonly review: ReviewOperations;
  private readonly cloud: CloudAndUpdates;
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

  get deltas(): TextDeltaBuffer {
    return this.conversation.deltas;
  }

  /** The composer's text field, for moving the focus there. */
  get composerField(): HTMLTextAreaElement | null {
    return this.capture.composerField;
  }

  set composerField(field: HTMLTextAreaElement | null) {
    this.capture.composerField = field;
  }

  // Start-up gates and the security notice.

  checkPlatform(): Promise<void> {
    return this.startUp.checkPlatform();
  }

  checkStorage(): Promise<void> {
    return this.startUp.checkStorage();
  }

  clearCacheAndRetry(): Promise<void> {
    return this.startUp.clearCacheAndRetry();
  }

  quit(): void {
    this.startUp.quit();
  }

  changeWorkspaceAccess(enabled: boolean): Promise<boolean> {
    return this.startUp.changeWorkspaceAccess(enabled);
  }

  answerSecurityNotice(enabled: boolean): Promise<void> {
    return this.startUp.answerSecurityNotice(enabled);
  }

  wireEvents(): () => void {
    return this.startUp.wireEvents();
  }

  // Capture and task.

  acceptProgress(report: CaptureProgress): void {
    this.capture.acceptProgress(report);
  }

  startCapture(): Promise<boolean> {
    return this.capture.startCapture();
  }

  cancelRunningCapture(): Promise<void> {
    return this.capture.cancelRunningCapture();
  }

  startNewTask(): Promise<boolean> {
    return this.capture.startNewTask();
  }

  pressCaptureButton(): void {
    this.capture.pressCaptureButton();
  }

  // The conversation.

  pickerOptions(): ModelPickerOption[] {
    return this.conversation.pickerOptions();
  }

  keepPickerChoice(): void {
    this.conversation.keepPickerChoice();
  }

  storePickerChoice(): void {
    this.conversation.storePickerChoice();
  }

  canSend(): boolean {
    return this.conversation.canSend();
  }

  setDraft(draft: string): void {
    this.conversation.setDraft(draft);
  }

  sendInstruction(): Promise<void> {
    return this.conversation.sendInstruction();
  }

  stopTurn(): Promise<void> {
    return this.conversation.stopTurn();
  }

  openLink(url: string): void {
    this.conversation.openLink(url);
  }

  // The review.

  buildReview(changes: AgentWorkspaceChange[]): Promise<boolean> {
    return this.review.buildReview(changes);
  }

  toggleSelectedPath(path: string): void {
    this.review.toggleSelectedPath(path);
  }

  selectAllPaths(): void {
    this.review.selectAllPaths();
  }

  selectNoPaths(): void {
    this.review.selectNoPaths();
  }

  toggleCollapsed(key: string): void {
    this.review.toggleCollapsed(key);
  }

  applySelected(): Promise<void> {
    return this.review.applySelected();
  }

  undoLastApply(): Promise<void> {
    return this.review.undoLastApply();
  }

  copyResult(): Promise<void> {
    return this.review.copyResult();
  }

  requestReviewCopy(change: AgentWorkspaceChange, source: ReviewSource, action: ReviewAction): Promise<void> {
    return this.review.requestReviewCopy(change, source, action);
  }

  // The cloud account, the version and updates.

  markCreditsBlocked(): void {
    this.cloud.markCreditsBlocked();
  }

  refreshCloudCatalog(quiet = true): Promise<void> {
    return this.cloud.refreshCloudCatalog(quiet);
  }

  openCreditsPage(): Promise<void> {
    return this.cloud.openCreditsPage();
  }

  beginSignIn(): Promise<void> {
    return this.cloud.beginSignIn();
  }

  readVersion(): void {
    this.cloud.readVersion();
  }

  runUpdateCheck(manual: boolean): Promise<void> {
    return this.cloud.runUpdateCheck(manual);
  }

  runUpdateInstall(): Promise<void> {
    return this.cloud.runUpdateInstall();
  }

  dismissUpdate(): void {
    this.cloud.dismissUpdate();
  }

  openDownloadPage(): void {
    this.cloud.openDownloadPage();
  }
}

// The catalogue's keys, by prefix: the interface names exactly these.
export const expectedKeys: Record<string, string[]> = {
  "capture": [
    "capture.inputLimit", "capture.rootLimit", "capture.dialogTitle", "capture.preparing", "capture.scanning",
    "capture.copying", "capture.installing", "capture.cleaning", "capture.cancel", "capture.cancelling",
    "capture.cancelled", "capture.busy", "capture.depthLimit", "capture.entryLimit", "capture.found",
    "capture.copied", "capture.keepPrevious",
  ],
  "language": [
    "language.system",
  ],
  "common": [
    "common.close", "common.continue", "common.notNow", "common.recommended", "common.connected",
    "common.loading", "common.testing", "common.saving", "common.required", "common.done", "common.none",
    "common.selectAll", "common.undo", "common.original", "common.result", "common.expand", "common.collapse",
    "common.stop", "common.quit", "common.send", "common.newTask",
  ],
  "status": [
    "status.working", "status.readyToReview", "status.applying", "status.done", "status.copied",
    "status.restored", "status.needsAttention", "status.understanding", "status.stopping", "status.stopped",
  ],
  "model": [
    "model.setup", "model.choose", "model.current", "model.cloudGroup", "model.customGroup", "model.agent", "model.image",
    "model.text", "model.imageName", "model.imageDescription", "model.textName", "model.textDescription",
    "model.remove", "model.displayName", "model.usageDescription", "model.usagePlaceholder", "model.provider",
    "model.apiBaseUrl", "model.availableModels", "model.chooseOption", "model.modelId", "model.apiKey",
    "model.storedCredential", "model.refreshList", "model.loadFromProvider", "model.saveAndTest",
    "model.addText", "model.addImage", "model.saveSetup", "model.saved", "model.loaded", "model.customOpenAI",
    "model.placeholder.openai", "model.placeholder.anthropic", "model.placeholder.gemini",
    "model.placeholder.openrouter", "model.placeholder.groq", "model.placeholder.mistral",
    "model.placeholder.custom",
  ],
  "settings": [
    "settings.title", "settings.subtitle", "settings.close", "settings.models.title",
    "settings.models.description", "settings.cloud.signedOut", "settings.cloud.selected",
    "settings.cloud.connected", "settings.cloud.noKey", "settings.cloud.catalog", "settings.cloud.noBalance",
    "settings.cloud.imagePreferred", "settings.cloud.connect", "settings.cloud.addFunds",
    "settings.cloud.refresh", "settings.cloud.use", "settings.cloud.providerConnected",
    "settings.cloud.providerDisconnected", "settings.models.security", "settings.workspace.title",
    "settings.workspace.toggle", "settings.workspace.remembered", "settings.workspace.securityTitle",
    "settings.workspace.securityDescription", "settings.language.title", "settings.language.description",
    "settings.shortcut.title", "settings.shortcut.description", "settings.shortcut.copy",
    "settings.shortcut.copyDescription", "settings.shortcut.useClipboard",
    "settings.shortcut.useClipboardDescription", "settings.shortcut.newTask",
    "settings.shortcut.newTaskDescription", "settings.shortcut.openApp",
    "settings.shortcut.openAppDescription", "settings.storage.title", "settings.storage.description",
    "settings.storage.usage", "settings.storage.clear", "settings.storage.clearing", "settings.about.title",
    "settings.about.description", "settings.about.version", "settings.update.check",
    "settings.update.checking", "settings.update.upToDate", "settings.update.unavailable",
    "settings.update.availableTitle", "settings.update.availableDescription", "settings.update.releaseNotes",
    "settings.update.later", "settings.update.install", "settings.update.installing",
    "settings.update.failed", "settings.update.signatureFailed", "settings.update.downloadFailed",
    "settings.update.permissionFailed", "settings.update.downloadInstaller",
  ],
  "startup": [
    "startup.windows.checkingTitle", "startup.windows.checkingDescription", "startup.windows.failedTitle",
    "startup.windows.failedDescription", "startup.windows.retry", "startup.storage.checkingTitle",
    "startup.storage.checkingDescription", "startup.storage.lowTitle", "startup.storage.lowDescription",
    "startup.storage.failedTitle", "startup.storage.failedDescription", "startup.storage.clearAndRetry",
    "startup.storage.retry", "startup.model.title", "startup.model.description",
  ],
  "security": [
    "security.title", "security.description",
  ],
  "clipboard": [
    "clipboard.copiedText", "clipboard.reading", "clipboard.copyFirst", "clipboard.summary",
    "clipboard.namedItems", "clipboard.isolatedWorkspace", "clipboard.contents", "clipboard.more",
    "clipboard.ready", "clipboard.readyDescription",
  ],
  "conversation": [
    "conversation.runningTool", "conversation.noChanges", "conversation.actions", "conversation.results",
    "conversation.resultsReady", "conversation.applyTo", "conversation.originalAlt", "conversation.resultAlt",
    "conversation.imagePreviewUnavailable", "conversation.newFileReady", "conversation.fileRemovalReady",
    "conversation.updatedFileReady", "conversation.noInlinePreview", "conversation.originalsUntouched",
    "conversation.copyResult", "conversation.saveSelected", "conversation.composerPlaceholder",
    "conversation.messageAria", "conversation.sendAria", "conversation.sendTitle", "conversation.textChanges",
    "conversation.whitespaceOnly",
    "conversation.remaining", "conversation.replaceSelection", "conversation.answerReady",
  ],
  "tool": [
    "tool.bash", "tool.read_file", "tool.write_file", "tool.edit_file", "tool.edit_document", "tool.list_dir",
    "tool.use_model", "tool.running", "tool.succeeded", "tool.notCompleted", "tool.cancelled",
  ],
  "change": [
    "change.created", "change.modified", "change.deleted",
  ],
  "message": [
    "message.noChangesNeeded", "message.cloudConnected", "message.shortcutUpdated", "message.requestFailed",
    "message.cloudAuthorizationRequired", "message.cloudBalanceInsufficient", "message.invokeUnavailable",
    "message.agentProcessExited", "message.diagnosticDetails", "message.diagnosticSaved",
    "message.copyDiagnostic", "message.diagnosticCopied", "message.diagnosticCopyFailed",
    "message.appliedChanges", "message.appliedTo", "message.accessibilityClipboard",
    "message.verificationClipboard", "message.originalFileRestored", "message.originalTextClipboard",
    "message.modelReady", "message.imageModelReady", "message.cacheCleared", "message.sandboxMacPermission",
    "message.sandboxRuntimeMissing", "message.sandboxWindowsStartFailed", "message.sandboxStartupTimeout",
    "message.resultCopied", "message.removedWhileRunning",
  ],
  "tray": [
    "tray.show", "tray.capture", "tray.settings", "tray.quit",
  ],
  "review": [
    "review.openOriginal", "review.openResult", "review.saveCopy", "review.saveTitle", "review.copyHint", "review.opened",
    "review.saved", "review.stale", "review.tooLarge", "review.copyLimit", "review.exists",
    "review.unsupported", "review.openFailed", "review.saveFailed",
  ],
  "stream": [
    "stream.thinking", "stream.responding", "stream.reviewing", "stream.modelOutput",
  ],
};

export const pluralKeys = [
  "model.saved", "model.loaded", "clipboard.summary", "clipboard.namedItems", "conversation.actions",
  "conversation.resultsReady", "message.appliedChanges", "conversation.answerReady",
];

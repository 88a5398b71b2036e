import type { Catalogue } from "./en";

export const de: Catalogue = {
  "capture.inputLimit":
    "Die Auswahl umfasst mehr als 20.000 Dateien oder 1 GiB. Wählen Sie weniger Dateien aus oder importieren Sie in mehreren Schritten.",
  "capture.rootLimit": "Wählen Sie 1 bis 100 Dateien oder Ordner auf einmal aus.",
  "capture.dialogTitle": "Inhalte werden importiert",
  "capture.preparing": "Arbeitsbereich wird vorbereitet…",
  "capture.scanning": "Dateien werden geprüft…",
  "capture.copying": "Wird kopiert und überprüft…",
  "capture.installing": "Arbeitsbereich wird gewechselt…",
  "capture.cleaning": "Wird aufgeräumt…",
  "capture.cancel": "Import abbrechen",
  "capture.cancelling": "Wird abgebrochen…",
  "capture.cancelled": "Import abgebrochen. Ihre vorherige Aufgabe bleibt unverändert.",
  "capture.busy":
    "Ein Import in den Arbeitsbereich oder eine Cache-Bereinigung läuft bereits. Warten Sie, bis der Vorgang abgeschlossen ist.",
  "capture.depthLimit":
    "Die ausgewählten Ordner sind tiefer als 128 Ebenen verschachtelt. Wählen Sie einen kleineren Bereich.",
  "capture.entryLimit":
    "Der ausgewählte Bereich enthält mehr als 25.000 Datei- und Ordnereinträge. Wählen Sie weniger Ordner aus.",
  "capture.found": "{files} Dateien · {directories} Ordner · {bytes} gefunden",
  "capture.copied": "{done}/{total} Dateien überprüft · {bytes}/{totalBytes}",
  "capture.keepPrevious":
    "Ihre aktuelle Aufgabe bleibt erhalten, falls der Import fehlschlägt oder abgebrochen wird.",

  "language.system": "Systemsprache verwenden",

  "common.close": "Schließen",
  "common.continue": "Weiter",
  "common.notNow": "Nicht jetzt",
  "common.recommended": "Empfohlen",
  "common.connected": "Verbunden",
  "common.loading": "Wird geladen…",
  "common.testing": "Wird getestet…",
  "common.saving": "Wird gespeichert…",
  "common.required": "Erforderlich",
  "common.done": "Fertig",
  "common.none": "Keine",
  "common.selectAll": "Alle auswählen",
  "common.undo": "Rückgängig",
  "common.original": "Original",
  "common.result": "Ergebnis",
  "common.expand": "Ausklappen",
  "common.collapse": "Einklappen",
  "common.stop": "Stoppen",
  "common.quit": "Corvane beenden",
  "common.send": "Senden",
  "common.newTask": "Neue Aufgabe",

  "status.working": "Wird bearbeitet…",
  "status.readyToReview": "Bereit zur Prüfung",
  "status.applying": "Wird übernommen…",
  "status.done": "Fertig",
  "status.copied": "Kopiert",
  "status.restored": "Wiederhergestellt",
  "status.needsAttention": "Aufmerksamkeit erforderlich",
  "status.understanding": "Ihre Anfrage wird analysiert…",
  "status.stopping": "Wird gestoppt…",
  "status.stopped": "Gestoppt",

  "model.setup": "Modell einrichten",
  "model.choose": "Modell wählen",
  "model.current": "Modell: {model}",
  "model.cloudGroup": "Corvane Cloud",
  "model.customGroup": "Eigene Anbieter",
  "model.agent": "Agent",
  "model.image": "Bild",
  "model.text": "Text",
  "model.imageName": "Bildmodell",
  "model.imageDescription": "Für Bilderzeugung und visuelle Bearbeitungen.",
  "model.textName": "Textmodell",
  "model.textDescription": "Für gezieltes Schreiben, Analysieren oder Umformen.",
  "model.remove": "{name} entfernen",
  "model.displayName": "Anzeigename",
  "model.usageDescription": "Wann der Agent es verwenden soll",
  "model.usagePlaceholder": "z. B. Am besten für fotorealistische Bearbeitungen von Produktbildern",
  "model.provider": "Anbieter",
  "model.apiBaseUrl": "API-Basis-URL",
  "model.availableModels": "Verfügbare Modelle",
  "model.chooseOption": "Modell wählen…",
  "model.modelId": "Modell-ID",
  "model.apiKey": "API-Schlüssel",
  "model.storedCredential": "Im Schlüsselbund des Desktops gespeichert (Secret Service)",
  "model.refreshList": "Modellliste aktualisieren",
  "model.loadFromProvider": "Modelle vom Anbieter laden",
  "model.saveAndTest": "Dieses Modell speichern und testen",
  "model.addText": "Textmodell hinzufügen",
  "model.addImage": "Bildmodell hinzufügen",
  "model.saveSetup": "Modelleinrichtung speichern",
  "model.saved": { one: "{count} Modell gespeichert.", other: "{count} Modelle gespeichert." },
  "model.loaded": {
    one: "{count} kompatibles Modell vom Anbieter geladen.",
    other: "{count} kompatible Modelle vom Anbieter geladen.",
  },
  "model.customOpenAI": "Eigener OpenAI-kompatibler Dienst",
  "model.placeholder.openai": "Ihr OpenAI-Modell",
  "model.placeholder.anthropic": "Ihr Claude-Modell",
  "model.placeholder.gemini": "Ihr Gemini-Modell",
  "model.placeholder.openrouter": "Anbieter/Modellname",
  "model.placeholder.groq": "Ihr Groq-Modell",
  "model.placeholder.mistral": "Ihr Mistral-Modell",
  "model.placeholder.custom": "Modellname Ihres Anbieters",

  "settings.title": "Einstellungen",
  "settings.subtitle": "KI-Dienst, Zugriff, Sprache und Tastenkürzel",
  "settings.close": "Einstellungen schließen",
  "settings.models.title": "KI-Modellverbindungen",
  "settings.models.description":
    "Beginnen Sie mit Corvane Cloud für die einfachste Einrichtung, oder verbinden Sie Ihren eigenen Anbieter. Wählen Sie im Nachrichtenfeld ein Chatmodell; der Agent setzt Bildspezialisten automatisch ein.",
  "settings.cloud.signedOut":
    "Einmal anmelden und sofort unseren verwalteten Modellkatalog nutzen – ohne API-Schlüssel, Basis-URLs oder Anbietereinrichtung.",
  "settings.cloud.selected":
    "Die Cloud ist verbunden und für den Agent ausgewählt. Verwaltete Chat- und Bildmodelle sind einsatzbereit.",
  "settings.cloud.connected":
    "Ihr Cloud-Konto ist verbunden. Wählen Sie es für den Agent aus, um Corvane ohne eigene Anbieterzugangsdaten zu nutzen.",
  "settings.cloud.noKey": "Keine API-Schlüssel nötig",
  "settings.cloud.catalog": "Verwalteter Modellkatalog",
  "settings.cloud.noBalance": "Ihr Cloud-Guthaben ist leer. Laden Sie Guthaben auf, bevor Sie ein verwaltetes Modell wählen.",
  "settings.cloud.imagePreferred":
    "Der Agent verwendet dieses verwaltete Bildmodell zuerst für Bilderzeugung und visuelle Bearbeitungen.",
  "settings.cloud.connect": "Corvane Cloud verbinden",
  "settings.cloud.signInStarting": "Die Anmeldung bei Corvane Cloud wird in Ihrem Browser geöffnet…",
  "settings.cloud.signInOpened": "Setzen Sie die Anmeldung bei Corvane Cloud in Ihrem Browser fort.",
  "settings.cloud.addFunds": "Guthaben aufladen",
  "settings.cloud.refresh": "Modelle aktualisieren",
  "settings.cloud.use": "Corvane Cloud verwenden",
  "settings.cloud.providerConnected": "Die Cloud ist verbunden. Der Agent kann ihre verwalteten Chat- und Bildmodelle nutzen.",
  "settings.cloud.providerDisconnected": "Verbinden Sie oben Ihr Konto, um verwaltete Chat- und Bildmodelle zu nutzen.",
  "settings.models.security":
    "API-Schlüssel werden im Secret-Service-Schlüsselbund Ihres Desktops (etwa GNOME Keyring oder KWallet) aufbewahrt, sind nur für Ihr Benutzerkonto lesbar und gelangen nie in den Arbeitsbereich des Agent. Bildspezialisten verwenden das Bildprotokoll von OpenRouter oder einen kompatiblen eigenen Endpunkt.",
  "settings.workspace.title": "Zugriff auf den Arbeitsbereich",
  "settings.workspace.toggle": "Corvane erlauben, mit kopierten Elementen zu arbeiten",
  "settings.workspace.remembered": "Diese Auswahl wird gespeichert und kann hier jederzeit geändert werden.",
  "settings.workspace.securityTitle": "Sicherheitsdetails",
  "settings.workspace.securityDescription":
    "Die Arbeit findet in einem isolierten Einweg-Arbeitsbereich statt. Dort können Entwicklerwerkzeuge, das Netzwerk und vorübergehende Paketinstallationen genutzt werden, aber kein Zugriff auf die App-Konfiguration oder auf Dateien, die Sie nicht kopiert haben. Die Originaldateien bleiben unverändert, bis Sie „Übernehmen“ wählen.",
  "settings.language.title": "Sprache",
  "settings.language.description":
    "Wählen Sie die Sprache von Corvane. Die Systemsprache folgt den Einstellungen Ihres Geräts.",
  "settings.shortcut.title": "Tastenkürzel",
  "settings.shortcut.description": "Wählen Sie globale Tastenkürzel für häufige Aktionen in Corvane.",
  "settings.shortcut.copy": "Kopieren",
  "settings.shortcut.copyDescription": "Verwendet das Standardkürzel des Systems und kann hier nicht geändert werden.",
  "settings.shortcut.useClipboard": "Aktuelle Zwischenablage verwenden",
  "settings.shortcut.useClipboardDescription":
    "Liest den zuletzt kopierten Text, die Dateien oder den Ordner in Corvane ein.",
  "settings.shortcut.newTask": "Neue Aufgabe",
  "settings.shortcut.newTaskDescription":
    "Leert die Unterhaltung und stellt den aktuellen isolierten Arbeitsbereich wieder her.",
  "settings.shortcut.openApp": "Corvane öffnen",
  "settings.shortcut.openAppDescription": "Zeigt Corvane an, ohne die Zwischenablage zu lesen oder zu ändern.",
  "settings.storage.title": "Speicher",
  "settings.storage.description":
    "Temporäre Arbeitsbereiche werden automatisch gelöscht. Daten zum Rückgängigmachen sind auf 7 Tage, 50 Aufgaben und 2 GB begrenzt. Diagnoseprotokolle werden bei 512 KB rotiert, höchstens 2 Dateien 7 Tage lang aufbewahrt und mit „Cache leeren“ entfernt.",
  "settings.storage.usage": "{cache} Cache · {total} insgesamt",
  "settings.storage.clear": "Cache leeren",
  "settings.storage.clearing": "Wird geleert…",
  "settings.about.title": "Über Corvane",
  "settings.about.description": "Versions- und Vertriebsinformationen zu dieser Installation.",
  "settings.about.version": "Version {version}",
  "settings.update.check": "Nach Updates suchen",
  "settings.update.checking": "Wird geprüft…",
  "settings.update.upToDate": "Corvane ist auf dem neuesten Stand.",
  "settings.update.unavailable":
    "Es konnte nicht nach Updates gesucht werden. Versuchen Sie es später erneut oder verwenden Sie eine offizielle Version.",
  "settings.update.availableTitle": "Ein Update für Corvane ist verfügbar",
  "settings.update.availableDescription": "Corvane prüft das signierte Update, installiert es und startet neu.",
  "settings.update.releaseNotes": "Neuerungen",
  "settings.update.later": "Später",
  "settings.update.install": "Aktualisieren und neu starten",
  "settings.update.installing": "Wird heruntergeladen und installiert…",
  "settings.update.failed": "Das Update konnte nicht installiert werden. Bitte versuchen Sie es später erneut.",
  "settings.update.signatureFailed":
    "Die Signatur des Updates passt nicht zu dieser Installation. Laden Sie das neueste offizielle Installationsprogramm herunter oder wenden Sie sich an den Support.",
  "settings.update.downloadFailed":
    "Das Update konnte nicht heruntergeladen werden. Prüfen Sie Ihre Verbindung und versuchen Sie es erneut.",
  "settings.update.permissionFailed":
    "Corvane hat keine Berechtigung, diese Installation zu ersetzen. Installieren Sie die neueste offizielle Version neu.",
  "settings.update.downloadInstaller": "Von der Website herunterladen",

  "startup.windows.checkingTitle": "Linux-Kompatibilität wird geprüft",
  "startup.windows.checkingDescription":
    "Corvane prüft, ob dieses Linux-System seinen sicheren Arbeitsbereich ausführen kann.",
  "startup.windows.failedTitle": "Linux konnte nicht geprüft werden",
  "startup.windows.failedDescription":
    "Corvane konnte dieses Linux-System nicht überprüfen. Prüfen Sie erneut, bevor Sie eine Aufgabe beginnen.",
  "startup.windows.retry": "Erneut prüfen",
  "startup.storage.checkingTitle": "Verfügbarer Speicher wird geprüft",
  "startup.storage.checkingDescription":
    "Corvane stellt sicher, dass auf diesem Gerät genug Platz für einen privaten Arbeitsbereich und sichere Prüfkopien ist.",
  "startup.storage.lowTitle": "Mehr Speicherplatz erforderlich",
  "startup.storage.lowDescription":
    "{available} sind verfügbar. Corvane benötigt mindestens {required} freien Speicher, bevor eine Aufgabe beginnen kann.",
  "startup.storage.failedTitle": "Speicher konnte nicht geprüft werden",
  "startup.storage.failedDescription":
    "Corvane konnte den freien Speicher auf diesem Gerät nicht überprüfen. Prüfen Sie das Laufwerk und versuchen Sie es erneut.",
  "startup.storage.clearAndRetry": "Cache leeren & erneut versuchen",
  "startup.storage.retry": "Erneut prüfen",
  "startup.model.title": "Verbinden Sie ein KI-Modell, um fortzufahren",
  "startup.model.description":
    "Melden Sie sich an, um Corvane Cloud zu nutzen, oder öffnen Sie die Modelleinstellungen, um Ihren eigenen Anbieter zu verbinden.",

  "security.title": "Ihre Originale bleiben sicher",
  "security.description":
    "Corvane arbeitet mit einer temporären Kopie und zeigt Ihnen jede Änderung, bevor etwas übernommen wird. Inhalte, die für Ihre Anfrage nötig sind, können an den von Ihnen gewählten KI-Dienst gesendet werden.",

  "clipboard.copiedText": "Kopierter Text",
  "clipboard.reading": "Zwischenablage wird gelesen…",
  "clipboard.copyFirst": "Kopieren Sie etwas und öffnen Sie dann Corvane",
  "clipboard.summary": { one: "{count} Element aus der Zwischenablage", other: "{count} Elemente aus der Zwischenablage" },
  "clipboard.namedItems": { one: "{count} Element · {name}", other: "{count} Elemente · {name}" },
  "clipboard.isolatedWorkspace": "{name} · isolierter Arbeitsbereich",
  "clipboard.contents": "Inhalt der Zwischenablage",
  "clipboard.more": "+ {count} weitere",
  "clipboard.ready": "Zwischenablage bereit",
  "clipboard.readyDescription":
    "Sagen Sie Corvane, was geändert werden soll. Das Ergebnis erscheint hier, ohne das Original zu ersetzen.",

  "conversation.runningTool": "{tool} läuft…",
  "conversation.noChanges": "Fertig. Es waren keine Dateiänderungen nötig.",
  "conversation.actions": { one: "{count} Aktion", other: "{count} Aktionen" },
  "conversation.results": "Ergebnisse",
  "conversation.resultsReady": { one: "{count} Element bereit", other: "{count} Elemente bereit" },
  "conversation.applyTo": "Änderungen auf {path} anwenden",
  "conversation.originalAlt": "Original {path}",
  "conversation.resultAlt": "Ergebnis {path}",
  "conversation.imagePreviewUnavailable": "Das Bildergebnis ist bereit. Eine Vorschau konnte nicht geladen werden.",
  "conversation.newFileReady": "Neue Datei ist bereit",
  "conversation.fileRemovalReady": "Entfernen der Datei ist bereit",
  "conversation.updatedFileReady": "Aktualisierte Datei ist bereit",
  "conversation.noInlinePreview":
    "Corvane hat diese Datei in derselben Agent-Aufgabe bearbeitet. Für dieses Format gibt es keine eingebettete Vorschau.",
  "conversation.originalsUntouched": "Die Originale sind noch unverändert",
  "conversation.copyResult": "Ergebnis kopieren",
  "conversation.saveSelected": "Auswahl speichern",
  "conversation.composerPlaceholder": "Bitten Sie Corvane, den Inhalt der Zwischenablage zu ändern…",
  "conversation.messageAria": "Nachricht an Corvane",
  "conversation.sendAria": "Anweisung mit Eingabetaste senden",
  "conversation.sendTitle": "Senden mit Eingabetaste · Neue Zeile mit Umschalt + Eingabetaste",
  "conversation.textChanges": "Textänderungen",
  "conversation.whitespaceOnly": "In diesem Text ändern sich nur Zeilenumbrüche, Tabulatoren oder Leerzeichen.",
  "conversation.remaining": "{count} Änderungen müssen noch geprüft werden.",
  "conversation.replaceSelection": "Auswahl ersetzen",
  "conversation.answerReady": { one: "Antwort fertig, {count} Änderung zu prüfen.", other: "Antwort fertig, {count} Änderungen zu prüfen." },

  "tool.bash": "Befehl",
  "tool.read_file": "Datei lesen",
  "tool.write_file": "Datei schreiben",
  "tool.edit_file": "Datei bearbeiten",
  "tool.edit_document": "Dokument bearbeiten",
  "tool.list_dir": "Ordner auflisten",
  "tool.use_model": "Modell verwenden",
  "tool.running": "Läuft",
  "tool.succeeded": "Erfolgreich",
  "tool.notCompleted": "Nicht abgeschlossen",
  "tool.cancelled": "Abgebrochen / unvollständig",

  "change.created": "erstellt",
  "change.modified": "geändert",
  "change.deleted": "gelöscht",

  "message.noChangesNeeded": "Antwort abgeschlossen. Es wurden keine Dateien geändert.",
  "message.cloudConnected": "Corvane Cloud wurde sicher verbunden.",
  "message.shortcutUpdated": "Globales Tastenkürzel aktualisiert.",
  "message.requestFailed": "Die Anfrage konnte nicht abgeschlossen werden.",
  "message.cloudAuthorizationRequired":
    "Ihre Anmeldung bei Corvane Cloud ist abgelaufen. Verbinden Sie Ihr Konto in den Einstellungen neu, um die verfügbaren Modelle wiederherzustellen.",
  "message.cloudBalanceInsufficient":
    "Ihr Guthaben bei Corvane Cloud reicht für diese Anfrage nicht aus. Laden Sie Guthaben auf, um fortzufahren.",
  "message.invokeUnavailable": "Corvane konnte diese Anfrage nicht starten. Bitte versuchen Sie es erneut.",
  "message.agentProcessExited":
    "Der interne Agent wurde beendet, bevor der sichere Arbeitsbereich bereit war. Versuchen Sie es erneut; falls das wiederholt passiert, installieren Sie die neueste Version von Corvane und lassen Sie es in Ihrer Sicherheitssoftware zu.",
  "message.diagnosticDetails": "Diagnosedetails",
  "message.diagnosticSaved": "Supportprotokoll unter .corvane/logs/agent.log gespeichert.",
  "message.copyDiagnostic": "Diagnose kopieren",
  "message.diagnosticCopied": "Kopiert",
  "message.diagnosticCopyFailed": "Kopieren fehlgeschlagen",
  "message.appliedChanges": {
    one: "{count} Agent-Änderung nach Prüfung des Arbeitsbereichs übernommen.",
    other: "{count} Agent-Änderungen nach Prüfung des Arbeitsbereichs übernommen.",
  },
  "message.appliedTo": "Übernommen in {application}",
  "message.accessibilityClipboard":
    "Die Bedienungshilfen-Berechtigung ist deaktiviert. Das Ergebnis liegt zum manuellen Einfügen in der Zwischenablage.",
  "message.verificationClipboard":
    "Die ursprüngliche App, das Fenster oder die Auswahl konnte nicht überprüft werden. Das Ergebnis liegt in der Zwischenablage.",
  "message.originalFileRestored": "Die Originaldatei wurde wiederhergestellt.",
  "message.originalTextClipboard":
    "Der Originaltext liegt in der Zwischenablage. Fügen Sie ihn ein, um ihn manuell wiederherzustellen.",
  "message.modelReady": "{name} ist bereit.",
  "message.imageModelReady": "{name} ist bereit für Bildanfragen.",
  "message.cacheCleared": "Temporäre Dateien und der Verlauf zum Rückgängigmachen wurden gelöscht.",
  "message.sandboxMacPermission":
    "Dieser Version von Corvane fehlt der Zugriff auf die Linux-Virtualisierung (KVM). Installieren Sie die neueste Version und versuchen Sie es erneut.",
  "message.removedWhileRunning":
    "Corvane wurde während der Ausführung neu installiert oder entfernt. Beenden Sie Corvane und starten Sie es erneut.",
  "message.sandboxRuntimeMissing":
    "Diese Installation von Corvane ist unvollständig. Installieren Sie die neueste Version neu und versuchen Sie es erneut.",
  "message.sandboxWindowsStartFailed":
    "Der sichere Arbeitsbereich konnte nicht starten. Installieren Sie Corvane neu oder lassen Sie es in den Sicherheitseinstellungen von Linux zu (etwa AppArmor oder SELinux), und versuchen Sie es erneut.",
  "message.sandboxStartupTimeout":
    "Der Start des sicheren Arbeitsbereichs hat zu lange gedauert. Schließen Sie andere virtuelle Maschinen oder Sicherheitsprogramme und versuchen Sie es erneut.",
  "message.resultCopied": "Ergebnis kopiert. Die ursprüngliche Auswahl wurde nicht verändert.",

  "tray.show": "Corvane anzeigen",
  "tray.capture": "Aktuelle Zwischenablage verwenden",
  "tray.settings": "Einstellungen…",
  "tray.quit": "Corvane beenden",

  "review.openOriginal": "Kopie des Originals öffnen",
  "review.openResult": "Kopie des Ergebnisses öffnen",
  "review.saveCopy": "Kopie speichern…",
  "review.saveTitle": "Kopie speichern",
  "review.copyHint":
    "Prüfkopien öffnen sich in Ihrer Standard-App. Änderungen daran wirken sich nicht auf das ausstehende Ergebnis aus. Speichern Sie unter einem neuen Namen; vorhandene Dateien werden nie überschrieben.",
  "review.opened": "Eine separate Kopie wurde geöffnet. Änderungen an dieser Kopie wirken sich nicht auf das Ergebnis der Aufgabe aus.",
  "review.saved": "Kopie unter {path} gespeichert. Es wurden keine vorhandenen Dateien geändert.",
  "review.stale":
    "Dieses Ergebnis hat sich geändert oder ist nicht mehr verfügbar. Prüfen Sie das neueste Ergebnis der Aufgabe und versuchen Sie es erneut.",
  "review.tooLarge": "Prüfkopien unterstützen Dateien bis 256 MiB.",
  "review.copyLimit":
    "Diese Aufgabe hat ihr Limit für Vorschaukopien erreicht. Schließen Sie die Prüfung ab, bevor Sie eine neue Aufgabe beginnen.",
  "review.exists": "Diese Datei existiert bereits. Wählen Sie einen anderen Namen, um eine Kopie zu speichern.",
  "review.unsupported":
    "Dieser Dateityp kann nicht aus der Prüfung heraus geöffnet werden. Speichern Sie eine Kopie, um sie mit einer passenden App anzusehen.",
  "review.openFailed":
    "Die Kopie konnte nicht geöffnet werden. Installieren Sie eine App für diesen Dateityp oder speichern Sie stattdessen eine Kopie.",
  "review.saveFailed":
    "Diese Kopie konnte nicht vorbereitet oder gespeichert werden. Prüfen Sie die Aufgabe und das Ziel und versuchen Sie es erneut.",

  "stream.thinking": "Denkt nach…",
  "stream.responding": "Antwort wird geschrieben…",
  "stream.reviewing": "Ergebnisse der Aufgabe werden geprüft…",
  "stream.modelOutput": "Modellausgabe · wird erzeugt (neuester Text)",
};

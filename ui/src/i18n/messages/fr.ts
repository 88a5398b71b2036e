import type { Catalogue } from "./en";

export const fr: Catalogue = {
  "capture.inputLimit":
    "La sélection dépasse 20 000 fichiers ou 1 Gio. Choisissez moins de fichiers ou importez-les en plusieurs fois.",
  "capture.rootLimit": "Sélectionnez entre 1 et 100 fichiers ou dossiers à la fois.",
  "capture.dialogTitle": "Importation du contenu",
  "capture.preparing": "Préparation de l’espace de travail…",
  "capture.scanning": "Vérification des fichiers…",
  "capture.copying": "Copie et vérification…",
  "capture.installing": "Changement d’espace de travail…",
  "capture.cleaning": "Nettoyage…",
  "capture.cancel": "Annuler l’importation",
  "capture.cancelling": "Annulation…",
  "capture.cancelled": "Importation annulée. Votre tâche précédente n’a pas changé.",
  "capture.busy":
    "Une importation dans l’espace de travail ou un nettoyage du cache est déjà en cours. Attendez qu’il se termine.",
  "capture.depthLimit":
    "Les dossiers sélectionnés dépassent 128 niveaux d’imbrication. Choisissez une portée plus restreinte.",
  "capture.entryLimit":
    "La portée sélectionnée dépasse 25 000 fichiers et dossiers. Choisissez moins de dossiers.",
  "capture.found": "{files} fichiers · {directories} dossiers · {bytes} trouvés",
  "capture.copied": "{done}/{total} fichiers vérifiés · {bytes}/{totalBytes}",
  "capture.keepPrevious": "Votre tâche actuelle reste disponible si l’importation échoue ou est annulée.",

  "language.system": "Utiliser la langue du système",

  "common.close": "Fermer",
  "common.continue": "Continuer",
  "common.notNow": "Pas maintenant",
  "common.recommended": "Recommandé",
  "common.connected": "Connecté",
  "common.loading": "Chargement…",
  "common.testing": "Test en cours…",
  "common.saving": "Enregistrement…",
  "common.required": "Obligatoire",
  "common.done": "Terminé",
  "common.none": "Aucun",
  "common.selectAll": "Tout sélectionner",
  "common.undo": "Annuler",
  "common.original": "Original",
  "common.result": "Résultat",
  "common.expand": "Développer",
  "common.collapse": "Réduire",
  "common.stop": "Arrêter",
  "common.quit": "Quitter Corvane",
  "common.send": "Envoyer",
  "common.newTask": "Nouvelle tâche",

  "status.working": "En cours…",
  "status.readyToReview": "Prêt à être vérifié",
  "status.applying": "Application…",
  "status.done": "Terminé",
  "status.copied": "Copié",
  "status.restored": "Restauré",
  "status.needsAttention": "Action requise",
  "status.understanding": "Analyse de votre demande…",
  "status.stopping": "Arrêt…",
  "status.stopped": "Arrêté",

  "model.setup": "Configurer un modèle",
  "model.choose": "Choisir un modèle",
  "model.current": "Modèle : {model}",
  "model.cloudGroup": "Corvane Cloud",
  "model.customGroup": "Fournisseurs personnalisés",
  "model.agent": "Agent",
  "model.image": "Image",
  "model.text": "Texte",
  "model.imageName": "Modèle d’image",
  "model.imageDescription": "Pour la génération d’images et les retouches visuelles.",
  "model.textName": "Modèle de texte",
  "model.textDescription": "Pour la rédaction ciblée, l’analyse ou la transformation.",
  "model.remove": "Supprimer {name}",
  "model.displayName": "Nom affiché",
  "model.usageDescription": "Quand l’Agent doit l’utiliser",
  "model.usagePlaceholder": "p. ex. Idéal pour les retouches photoréalistes d’images de produits",
  "model.provider": "Fournisseur",
  "model.apiBaseUrl": "URL de base de l’API",
  "model.availableModels": "Modèles disponibles",
  "model.chooseOption": "Choisissez un modèle…",
  "model.modelId": "ID du modèle",
  "model.apiKey": "Clé API",
  "model.storedCredential": "Enregistrée dans le trousseau du bureau (Secret Service)",
  "model.refreshList": "Actualiser la liste des modèles",
  "model.loadFromProvider": "Charger les modèles du fournisseur",
  "model.saveAndTest": "Enregistrer et tester ce modèle",
  "model.addText": "Ajouter un modèle de texte",
  "model.addImage": "Ajouter un modèle d’image",
  "model.saveSetup": "Enregistrer la configuration",
  "model.saved": { one: "{count} modèle enregistré.", other: "{count} modèles enregistrés." },
  "model.loaded": {
    one: "{count} modèle compatible chargé depuis le fournisseur.",
    other: "{count} modèles compatibles chargés depuis le fournisseur.",
  },
  "model.customOpenAI": "Compatible OpenAI personnalisé",
  "model.placeholder.openai": "Votre modèle OpenAI",
  "model.placeholder.anthropic": "Votre modèle Claude",
  "model.placeholder.gemini": "Votre modèle Gemini",
  "model.placeholder.openrouter": "Fournisseur/nom du modèle",
  "model.placeholder.groq": "Votre modèle Groq",
  "model.placeholder.mistral": "Votre modèle Mistral",
  "model.placeholder.custom": "Nom du modèle chez votre fournisseur",

  "settings.title": "Réglages",
  "settings.subtitle": "Service d’IA, accès, langue et raccourci",
  "settings.close": "Fermer les réglages",
  "settings.models.title": "Connexions aux modèles d’IA",
  "settings.models.description":
    "Commencez avec Corvane Cloud pour une configuration des plus simples, ou connectez votre propre fournisseur. Choisissez un modèle de discussion dans la zone de message ; l’Agent fait appel automatiquement aux spécialistes de l’image.",
  "settings.cloud.signedOut":
    "Connectez-vous une fois et utilisez aussitôt notre catalogue de modèles géré, sans clé API, URL de base ni configuration de fournisseur.",
  "settings.cloud.selected":
    "Le Cloud est connecté et sélectionné pour l’Agent. Les modèles gérés de discussion et d’image sont prêts.",
  "settings.cloud.connected":
    "Votre compte Cloud est connecté. Sélectionnez-le pour l’Agent afin d’utiliser Corvane sans gérer d’identifiants de fournisseur.",
  "settings.cloud.noKey": "Aucune clé API à configurer",
  "settings.cloud.catalog": "Catalogue de modèles géré",
  "settings.cloud.noBalance": "Votre solde Cloud est vide. Ajoutez des fonds avant de choisir un modèle géré.",
  "settings.cloud.imagePreferred":
    "L’Agent utilise en priorité ce modèle d’image géré pour la génération d’images et les retouches visuelles.",
  "settings.cloud.connect": "Connecter Corvane Cloud",
  "settings.cloud.signInStarting": "Ouverture de la connexion à Corvane Cloud dans votre navigateur…",
  "settings.cloud.signInOpened": "Poursuivez la connexion à Corvane Cloud dans votre navigateur.",
  "settings.cloud.addFunds": "Ajouter des fonds",
  "settings.cloud.refresh": "Actualiser les modèles",
  "settings.cloud.use": "Utiliser Corvane Cloud",
  "settings.cloud.providerConnected":
    "Le Cloud est connecté. L’Agent peut utiliser ses modèles gérés de discussion et d’image.",
  "settings.cloud.providerDisconnected":
    "Connectez votre compte ci-dessus pour utiliser les modèles gérés de discussion et d’image.",
  "settings.models.security":
    "Les clés API sont conservées dans le trousseau Secret Service de votre bureau (par exemple GNOME Keyring ou KWallet), lisibles uniquement par votre compte utilisateur, et n’atteignent jamais l’espace de travail de l’Agent. Les spécialistes de l’image utilisent le protocole d’image d’OpenRouter ou un point de terminaison personnalisé compatible.",
  "settings.workspace.title": "Accès à l’espace de travail",
  "settings.workspace.toggle": "Autoriser Corvane à travailler sur les éléments copiés",
  "settings.workspace.remembered": "Ce choix est mémorisé et peut être modifié ici à tout moment.",
  "settings.workspace.securityTitle": "Détails de sécurité",
  "settings.workspace.securityDescription":
    "Le travail se fait dans un espace de travail isolé et jetable. Il peut utiliser des outils de développement, le réseau et des installations temporaires de paquets, mais il n’a pas accès à la configuration de l’app ni aux fichiers que vous n’avez pas copiés. Les fichiers d’origine restent inchangés jusqu’à ce que vous choisissiez Appliquer.",
  "settings.language.title": "Langue",
  "settings.language.description":
    "Choisissez la langue de Corvane. La langue du système suit les réglages de votre appareil.",
  "settings.shortcut.title": "Raccourcis clavier",
  "settings.shortcut.description": "Choisissez des raccourcis globaux pour les actions courantes de Corvane.",
  "settings.shortcut.copy": "Copier",
  "settings.shortcut.copyDescription": "Utilise le raccourci standard du système et ne peut pas être modifié ici.",
  "settings.shortcut.useClipboard": "Utiliser le presse-papiers actuel",
  "settings.shortcut.useClipboardDescription":
    "Charge dans Corvane le dernier texte, les derniers fichiers ou le dernier dossier copiés.",
  "settings.shortcut.newTask": "Nouvelle tâche",
  "settings.shortcut.newTaskDescription":
    "Efface la conversation et restaure l’espace de travail isolé actuel.",
  "settings.shortcut.openApp": "Ouvrir Corvane",
  "settings.shortcut.openAppDescription": "Affiche Corvane sans lire ni modifier le presse-papiers.",
  "settings.storage.title": "Stockage",
  "settings.storage.description":
    "Les espaces de travail temporaires sont supprimés automatiquement. Les données d’annulation sont limitées à 7 jours, 50 tâches et 2 Go. Les journaux de diagnostic tournent à 512 Ko, 2 fichiers au plus sont conservés 7 jours, et Vider le cache les supprime.",
  "settings.storage.usage": "{cache} de cache · {total} au total",
  "settings.storage.clear": "Vider le cache",
  "settings.storage.clearing": "Nettoyage…",
  "settings.about.title": "À propos de Corvane",
  "settings.about.description": "Informations de version et de distribution de cette installation.",
  "settings.about.version": "Version {version}",
  "settings.update.check": "Rechercher des mises à jour",
  "settings.update.checking": "Vérification…",
  "settings.update.upToDate": "Corvane est à jour.",
  "settings.update.unavailable":
    "Impossible de rechercher des mises à jour. Réessayez plus tard ou utilisez une version officielle.",
  "settings.update.availableTitle": "Une mise à jour de Corvane est disponible",
  "settings.update.availableDescription":
    "Corvane va vérifier la mise à jour signée, l’installer, puis redémarrer.",
  "settings.update.releaseNotes": "Nouveautés",
  "settings.update.later": "Plus tard",
  "settings.update.install": "Mettre à jour et redémarrer",
  "settings.update.installing": "Téléchargement et installation…",
  "settings.update.failed": "La mise à jour n’a pas pu être installée. Veuillez réessayer plus tard.",
  "settings.update.signatureFailed":
    "La signature de la mise à jour ne correspond pas à cette installation. Téléchargez le dernier programme d’installation officiel ou contactez l’assistance.",
  "settings.update.downloadFailed":
    "La mise à jour n’a pas pu être téléchargée. Vérifiez votre connexion et réessayez.",
  "settings.update.permissionFailed":
    "Corvane n’a pas l’autorisation de remplacer cette installation. Réinstallez la dernière version officielle.",
  "settings.update.downloadInstaller": "Télécharger depuis le site web",

  "startup.windows.checkingTitle": "Vérification de la compatibilité Linux",
  "startup.windows.checkingDescription":
    "Corvane vérifie que ce système Linux peut exécuter son espace de travail sécurisé.",
  "startup.windows.failedTitle": "Impossible de vérifier Linux",
  "startup.windows.failedDescription":
    "Corvane n’a pas pu vérifier ce système Linux. Vérifiez à nouveau avant de commencer une tâche.",
  "startup.windows.retry": "Vérifier à nouveau",
  "startup.storage.checkingTitle": "Vérification de l’espace disponible",
  "startup.storage.checkingDescription":
    "Corvane s’assure que cet appareil a assez de place pour un espace de travail privé et des copies de vérification sûres.",
  "startup.storage.lowTitle": "Plus d’espace de stockage est nécessaire",
  "startup.storage.lowDescription":
    "{available} disponibles. Corvane a besoin d’au moins {required} d’espace libre avant de pouvoir commencer une tâche.",
  "startup.storage.failedTitle": "Impossible de vérifier le stockage",
  "startup.storage.failedDescription":
    "Corvane n’a pas pu vérifier l’espace libre sur cet appareil. Vérifiez le disque et réessayez.",
  "startup.storage.clearAndRetry": "Vider le cache et réessayer",
  "startup.storage.retry": "Vérifier à nouveau",
  "startup.model.title": "Connectez un modèle d’IA pour continuer",
  "startup.model.description":
    "Connectez-vous pour utiliser Corvane Cloud, ou ouvrez les réglages des modèles pour connecter votre propre fournisseur.",

  "security.title": "Vos originaux restent en sécurité",
  "security.description":
    "Corvane travaille sur une copie temporaire et vous montre chaque modification avant que quoi que ce soit ne soit appliqué. Le contenu nécessaire à votre demande peut être envoyé au service d’IA que vous choisissez.",

  "clipboard.copiedText": "Texte copié",
  "clipboard.reading": "Lecture du presse-papiers…",
  "clipboard.copyFirst": "Copiez quelque chose, puis ouvrez Corvane",
  "clipboard.summary": { one: "{count} élément du presse-papiers", other: "{count} éléments du presse-papiers" },
  "clipboard.namedItems": { one: "{count} élément · {name}", other: "{count} éléments · {name}" },
  "clipboard.isolatedWorkspace": "{name} · espace de travail isolé",
  "clipboard.contents": "Contenu du presse-papiers",
  "clipboard.more": "+ {count} de plus",
  "clipboard.ready": "Presse-papiers prêt",
  "clipboard.readyDescription":
    "Dites à Corvane ce qu’il faut modifier. Le résultat apparaîtra ici sans remplacer l’original.",

  "conversation.runningTool": "{tool} en cours…",
  "conversation.noChanges": "Terminé. Aucune modification de fichier n’était nécessaire.",
  "conversation.actions": { one: "{count} action", other: "{count} actions" },
  "conversation.results": "Résultats",
  "conversation.resultsReady": { one: "{count} élément prêt", other: "{count} éléments prêts" },
  "conversation.applyTo": "Appliquer les modifications à {path}",
  "conversation.originalAlt": "Original {path}",
  "conversation.resultAlt": "Résultat {path}",
  "conversation.imagePreviewUnavailable": "L’image est prête. Son aperçu n’a pas pu être chargé.",
  "conversation.newFileReady": "Le nouveau fichier est prêt",
  "conversation.fileRemovalReady": "La suppression du fichier est prête",
  "conversation.updatedFileReady": "Le fichier mis à jour est prêt",
  "conversation.noInlinePreview":
    "Corvane a traité ce fichier dans la même tâche de l’Agent. Ce format n’a pas d’aperçu intégré.",
  "conversation.originalsUntouched": "Les originaux sont toujours intacts",
  "conversation.copyResult": "Copier le résultat",
  "conversation.saveSelected": "Enregistrer la sélection",
  "conversation.composerPlaceholder": "Demandez à Corvane de modifier le contenu du presse-papiers…",
  "conversation.messageAria": "Message à Corvane",
  "conversation.sendAria": "Envoyer l’instruction avec Entrée",
  "conversation.sendTitle": "Envoyer avec Entrée · Nouvelle ligne avec Maj + Entrée",
  "conversation.textChanges": "Modifications du texte",
  "conversation.whitespaceOnly": "Seuls des sauts de ligne, des tabulations ou des espaces changent dans ce texte.",
  "conversation.remaining": "{count} modifications restent à vérifier.",
  "conversation.replaceSelection": "Remplacer la sélection",
  "conversation.answerReady": { one: "Réponse prête, {count} modification à vérifier.", other: "Réponse prête, {count} modifications à vérifier." },

  "tool.bash": "Commande",
  "tool.read_file": "Lire un fichier",
  "tool.write_file": "Écrire un fichier",
  "tool.edit_file": "Modifier un fichier",
  "tool.edit_document": "Modifier un document",
  "tool.list_dir": "Lister un dossier",
  "tool.use_model": "Utiliser un modèle",
  "tool.running": "En cours",
  "tool.succeeded": "Réussi",
  "tool.notCompleted": "Non terminé",
  "tool.cancelled": "Annulé / incomplet",

  "change.created": "créé",
  "change.modified": "modifié",
  "change.deleted": "supprimé",

  "message.noChangesNeeded": "Réponse terminée. Aucun fichier n’a été modifié.",
  "message.cloudConnected": "Corvane Cloud est connecté en toute sécurité.",
  "message.shortcutUpdated": "Raccourci global mis à jour.",
  "message.requestFailed": "La demande n’a pas pu aboutir.",
  "message.cloudAuthorizationRequired":
    "Votre connexion à Corvane Cloud a expiré. Reconnectez votre compte dans les Réglages pour retrouver les modèles disponibles.",
  "message.cloudBalanceInsufficient":
    "Votre solde Corvane Cloud est insuffisant pour cette demande. Ajoutez des fonds pour continuer.",
  "message.invokeUnavailable": "Corvane n’a pas pu lancer cette demande. Veuillez réessayer.",
  "message.agentProcessExited":
    "L’Agent interne s’est arrêté avant que l’espace de travail sécurisé soit prêt. Réessayez ; si le problème persiste, installez la dernière version de Corvane et autorisez-la dans votre logiciel de sécurité.",
  "message.diagnosticDetails": "Détails du diagnostic",
  "message.diagnosticSaved": "Journal d’assistance enregistré dans .corvane/logs/agent.log.",
  "message.copyDiagnostic": "Copier le diagnostic",
  "message.diagnosticCopied": "Copié",
  "message.diagnosticCopyFailed": "Échec de la copie",
  "message.appliedChanges": {
    one: "{count} modification de l’Agent appliquée après vérification de l’espace de travail.",
    other: "{count} modifications de l’Agent appliquées après vérification de l’espace de travail.",
  },
  "message.appliedTo": "Appliqué à {application}",
  "message.accessibilityClipboard":
    "L’autorisation d’accessibilité est désactivée. Le résultat est dans le presse-papiers pour un collage manuel.",
  "message.verificationClipboard":
    "L’app, la fenêtre ou la sélection d’origine n’a pas pu être vérifiée. Le résultat est dans le presse-papiers.",
  "message.originalFileRestored": "Le fichier d’origine a été restauré.",
  "message.originalTextClipboard":
    "Le texte d’origine est dans le presse-papiers. Collez-le pour le restaurer manuellement.",
  "message.modelReady": "{name} est prêt.",
  "message.imageModelReady": "{name} est prêt pour les requêtes d’image.",
  "message.cacheCleared": "Les fichiers temporaires et l’historique d’annulation ont été effacés.",
  "message.sandboxMacPermission":
    "Cette version de Corvane n’a pas accès à la virtualisation Linux (KVM). Installez la dernière version et réessayez.",
  "message.removedWhileRunning":
    "Corvane a été réinstallé ou supprimé pendant son exécution. Quittez Corvane et relancez-le.",
  "message.sandboxRuntimeMissing": "Cette installation de Corvane est incomplète. Réinstallez la dernière version et réessayez.",
  "message.sandboxWindowsStartFailed":
    "L’espace de travail sécurisé n’a pas pu démarrer. Réinstallez Corvane ou autorisez-le dans les réglages de sécurité de Linux (comme AppArmor ou SELinux), puis réessayez.",
  "message.sandboxStartupTimeout":
    "L’espace de travail sécurisé a mis trop de temps à démarrer. Fermez les autres machines virtuelles ou outils de sécurité et réessayez.",
  "message.resultCopied": "Résultat copié. La sélection d’origine n’a pas été modifiée.",

  "tray.show": "Afficher Corvane",
  "tray.capture": "Utiliser le presse-papiers actuel",
  "tray.settings": "Réglages…",
  "tray.quit": "Quitter Corvane",

  "review.openOriginal": "Ouvrir une copie de l’original",
  "review.openResult": "Ouvrir une copie du résultat",
  "review.saveCopy": "Enregistrer une copie…",
  "review.saveTitle": "Enregistrer une copie",
  "review.copyHint":
    "Les copies de vérification s’ouvrent dans votre app par défaut. Les modifier ne change pas le résultat en attente. Enregistrez sous un nouveau nom ; les fichiers existants ne sont jamais écrasés.",
  "review.opened": "Une copie distincte a été ouverte. La modifier ne change pas le résultat de la tâche.",
  "review.saved": "Copie enregistrée dans {path}. Aucun fichier existant n’a été modifié.",
  "review.stale":
    "Ce résultat a changé ou n’est plus disponible. Vérifiez le dernier résultat de la tâche et réessayez.",
  "review.tooLarge": "Les copies de vérification prennent en charge les fichiers jusqu’à 256 Mio.",
  "review.copyLimit":
    "Cette tâche a atteint sa limite de copies d’aperçu. Terminez la vérification avant de commencer une nouvelle tâche.",
  "review.exists": "Ce fichier existe déjà. Choisissez un autre nom pour enregistrer une copie.",
  "review.unsupported":
    "Ce type de fichier ne peut pas être ouvert depuis la vérification. Enregistrez une copie pour l’examiner avec une app adaptée.",
  "review.openFailed":
    "Impossible d’ouvrir la copie. Installez une app pour ce type de fichier ou enregistrez plutôt une copie.",
  "review.saveFailed":
    "Impossible de préparer ou d’enregistrer cette copie. Vérifiez la tâche et la destination, puis réessayez.",

  "stream.thinking": "Réflexion…",
  "stream.responding": "Rédaction de la réponse…",
  "stream.reviewing": "Vérification des résultats de la tâche…",
  "stream.modelOutput": "Sortie du modèle · génération en cours (dernier texte)",
};

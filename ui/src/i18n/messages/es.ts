import type { Catalogue } from "./en";

export const es: Catalogue = {
  "capture.inputLimit":
    "La selección supera los 20.000 archivos o 1 GiB. Elige menos archivos o impórtalos por partes.",
  "capture.rootLimit": "Selecciona entre 1 y 100 archivos o carpetas a la vez.",
  "capture.dialogTitle": "Importando contenido",
  "capture.preparing": "Preparando el espacio de trabajo…",
  "capture.scanning": "Comprobando archivos…",
  "capture.copying": "Copiando y verificando…",
  "capture.installing": "Cambiando de espacio de trabajo…",
  "capture.cleaning": "Limpiando…",
  "capture.cancel": "Cancelar importación",
  "capture.cancelling": "Cancelando…",
  "capture.cancelled": "Importación cancelada. Tu tarea anterior no ha cambiado.",
  "capture.busy":
    "Ya hay en curso una importación al espacio de trabajo o una limpieza de la caché. Espera a que termine.",
  "capture.depthLimit":
    "Las carpetas seleccionadas superan los 128 niveles. Elige un ámbito más reducido.",
  "capture.entryLimit":
    "El ámbito seleccionado supera las 25.000 entradas de archivos y carpetas. Elige menos carpetas.",
  "capture.found": "Encontrados {files} archivos · {directories} carpetas · {bytes}",
  "capture.copied": "Verificados {done}/{total} archivos · {bytes}/{totalBytes}",
  "capture.keepPrevious": "Tu tarea actual sigue disponible si la importación falla o se cancela.",

  "language.system": "Usar el idioma del sistema",

  "common.close": "Cerrar",
  "common.continue": "Continuar",
  "common.notNow": "Ahora no",
  "common.recommended": "Recomendado",
  "common.connected": "Conectado",
  "common.loading": "Cargando…",
  "common.testing": "Probando…",
  "common.saving": "Guardando…",
  "common.required": "Obligatorio",
  "common.done": "Listo",
  "common.none": "Ninguno",
  "common.selectAll": "Seleccionar todo",
  "common.undo": "Deshacer",
  "common.original": "Original",
  "common.result": "Resultado",
  "common.expand": "Expandir",
  "common.collapse": "Contraer",
  "common.stop": "Detener",
  "common.quit": "Salir de Corvane",
  "common.send": "Enviar",
  "common.newTask": "Nueva tarea",

  "status.working": "Trabajando…",
  "status.readyToReview": "Listo para revisar",
  "status.applying": "Aplicando…",
  "status.done": "Listo",
  "status.copied": "Copiado",
  "status.restored": "Restaurado",
  "status.needsAttention": "Requiere atención",
  "status.understanding": "Entendiendo tu petición…",
  "status.stopping": "Deteniendo…",
  "status.stopped": "Detenido",

  "model.setup": "Configurar modelo",
  "model.choose": "Elegir modelo",
  "model.current": "Modelo: {model}",
  "model.cloudGroup": "Corvane Cloud",
  "model.customGroup": "Proveedores personalizados",
  "model.agent": "Agente",
  "model.image": "Imagen",
  "model.text": "Texto",
  "model.imageName": "Modelo de imagen",
  "model.imageDescription": "Para generar imágenes y hacer ediciones visuales.",
  "model.textName": "Modelo de texto",
  "model.textDescription": "Para redacción, análisis o transformaciones concretas.",
  "model.remove": "Quitar {name}",
  "model.displayName": "Nombre visible",
  "model.usageDescription": "Cuándo debe usarlo el Agente",
  "model.usagePlaceholder": "p. ej., Ideal para ediciones fotorrealistas de imágenes de producto",
  "model.provider": "Proveedor",
  "model.apiBaseUrl": "URL base de la API",
  "model.availableModels": "Modelos disponibles",
  "model.chooseOption": "Elige un modelo…",
  "model.modelId": "ID del modelo",
  "model.apiKey": "Clave de API",
  "model.storedCredential": "Guardada en el llavero del escritorio (Secret Service)",
  "model.refreshList": "Actualizar lista de modelos",
  "model.loadFromProvider": "Cargar modelos del proveedor",
  "model.saveAndTest": "Guardar y probar este modelo",
  "model.addText": "Añadir modelo de texto",
  "model.addImage": "Añadir modelo de imagen",
  "model.saveSetup": "Guardar configuración de modelos",
  "model.saved": { one: "{count} modelo guardado.", other: "{count} modelos guardados." },
  "model.loaded": {
    one: "{count} modelo compatible cargado desde el proveedor.",
    other: "{count} modelos compatibles cargados desde el proveedor.",
  },
  "model.customOpenAI": "Personalizado compatible con OpenAI",
  "model.placeholder.openai": "Tu modelo de OpenAI",
  "model.placeholder.anthropic": "Tu modelo de Claude",
  "model.placeholder.gemini": "Tu modelo de Gemini",
  "model.placeholder.openrouter": "Proveedor/nombre del modelo",
  "model.placeholder.groq": "Tu modelo de Groq",
  "model.placeholder.mistral": "Tu modelo de Mistral",
  "model.placeholder.custom": "Nombre del modelo en tu proveedor",

  "settings.title": "Ajustes",
  "settings.subtitle": "Servicio de IA, acceso, idioma y atajos",
  "settings.close": "Cerrar ajustes",
  "settings.models.title": "Conexiones de modelos de IA",
  "settings.models.description":
    "Empieza con Corvane Cloud para la configuración más sencilla o conecta tu propio proveedor. Elige un modelo de chat en el cuadro de mensaje; el Agente usa especialistas de imagen automáticamente.",
  "settings.cloud.signedOut":
    "Inicia sesión una vez y empieza a usar nuestro catálogo de modelos gestionado, sin claves de API, URL base ni configuración de proveedores.",
  "settings.cloud.selected":
    "Cloud está conectado y seleccionado para el Agente. Los modelos gestionados de chat e imagen están listos para usar.",
  "settings.cloud.connected":
    "Tu cuenta de Cloud está conectada. Selecciónala para el Agente y usa Corvane sin gestionar credenciales de proveedores.",
  "settings.cloud.noKey": "Sin configurar claves de API",
  "settings.cloud.catalog": "Catálogo de modelos gestionado",
  "settings.cloud.noBalance": "Tu saldo de Cloud está vacío. Añade fondos antes de elegir un modelo gestionado.",
  "settings.cloud.imagePreferred":
    "El Agente usa primero este modelo de imagen gestionado para generar imágenes y hacer ediciones visuales.",
  "settings.cloud.connect": "Conectar Corvane Cloud",
  "settings.cloud.signInStarting": "Abriendo el inicio de sesión de Corvane Cloud en tu navegador…",
  "settings.cloud.signInOpened": "Continúa el inicio de sesión en Corvane Cloud en tu navegador.",
  "settings.cloud.addFunds": "Añadir fondos",
  "settings.cloud.refresh": "Actualizar modelos",
  "settings.cloud.use": "Usar Corvane Cloud",
  "settings.cloud.providerConnected":
    "Cloud está conectado. El Agente puede usar sus modelos gestionados de chat e imagen.",
  "settings.cloud.providerDisconnected":
    "Conecta tu cuenta arriba para usar los modelos gestionados de chat e imagen.",
  "settings.models.security":
    "Las claves de API se guardan en el llavero Secret Service de tu escritorio (como GNOME Keyring o KWallet), solo las puede leer tu cuenta de usuario y nunca llegan al espacio de trabajo del Agente. Los especialistas de imagen usan el protocolo de imágenes de OpenRouter o un endpoint personalizado compatible.",
  "settings.workspace.title": "Acceso al espacio de trabajo",
  "settings.workspace.toggle": "Permitir que Corvane trabaje con los elementos copiados",
  "settings.workspace.remembered": "Esta elección se recuerda y puedes cambiarla aquí en cualquier momento.",
  "settings.workspace.securityTitle": "Detalles de seguridad",
  "settings.workspace.securityDescription":
    "El trabajo se hace en un espacio de trabajo aislado y desechable. Puede usar herramientas de desarrollo, la red e instalaciones temporales de paquetes, pero no puede acceder a la configuración de la app ni a archivos que no hayas copiado. Los archivos originales no cambian hasta que elijas Aplicar.",
  "settings.language.title": "Idioma",
  "settings.language.description":
    "Elige el idioma de Corvane. El idioma del sistema sigue la configuración de tu dispositivo.",
  "settings.shortcut.title": "Atajos de teclado",
  "settings.shortcut.description": "Elige atajos globales para las acciones habituales de Corvane.",
  "settings.shortcut.copy": "Copiar",
  "settings.shortcut.copyDescription": "Usa el atajo estándar del sistema y no se puede cambiar aquí.",
  "settings.shortcut.useClipboard": "Usar el portapapeles actual",
  "settings.shortcut.useClipboardDescription":
    "Lleva a Corvane el último texto, archivos o carpeta que hayas copiado.",
  "settings.shortcut.newTask": "Nueva tarea",
  "settings.shortcut.newTaskDescription":
    "Borra la conversación y restaura el espacio de trabajo aislado actual.",
  "settings.shortcut.openApp": "Abrir Corvane",
  "settings.shortcut.openAppDescription": "Muestra Corvane sin leer ni cambiar el portapapeles.",
  "settings.storage.title": "Almacenamiento",
  "settings.storage.description":
    "Los espacios de trabajo temporales se eliminan automáticamente. Los datos para deshacer se limitan a 7 días, 50 tareas y 2 GB. Los registros de diagnóstico rotan a los 512 KB, se conservan como máximo 2 archivos durante 7 días y se eliminan con Vaciar caché.",
  "settings.storage.usage": "{cache} de caché · {total} en total",
  "settings.storage.clear": "Vaciar caché",
  "settings.storage.clearing": "Vaciando…",
  "settings.about.title": "Acerca de Corvane",
  "settings.about.description": "Información de versión y distribución de esta instalación.",
  "settings.about.version": "Versión {version}",
  "settings.update.check": "Buscar actualizaciones",
  "settings.update.checking": "Comprobando…",
  "settings.update.upToDate": "Corvane está actualizado.",
  "settings.update.unavailable":
    "No se pudo buscar actualizaciones. Inténtalo más tarde o usa una versión oficial.",
  "settings.update.availableTitle": "Hay una actualización de Corvane disponible",
  "settings.update.availableDescription":
    "Corvane verificará la actualización firmada, la instalará y se reiniciará.",
  "settings.update.releaseNotes": "Novedades",
  "settings.update.later": "Más tarde",
  "settings.update.install": "Actualizar y reiniciar",
  "settings.update.installing": "Descargando e instalando…",
  "settings.update.failed": "No se pudo instalar la actualización. Inténtalo de nuevo más tarde.",
  "settings.update.signatureFailed":
    "La firma de la actualización no coincide con esta instalación. Descarga el instalador oficial más reciente o ponte en contacto con el soporte.",
  "settings.update.downloadFailed":
    "No se pudo descargar la actualización. Comprueba tu conexión e inténtalo de nuevo.",
  "settings.update.permissionFailed":
    "Corvane no tiene permiso para reemplazar esta instalación. Vuelve a instalar la versión oficial más reciente.",
  "settings.update.downloadInstaller": "Descargar desde el sitio web",

  "startup.windows.checkingTitle": "Comprobando la compatibilidad con Linux",
  "startup.windows.checkingDescription":
    "Corvane está comprobando que este sistema Linux puede ejecutar su espacio de trabajo seguro.",
  "startup.windows.failedTitle": "No se pudo comprobar Linux",
  "startup.windows.failedDescription":
    "Corvane no pudo verificar este sistema Linux. Vuelve a comprobarlo antes de empezar una tarea.",
  "startup.windows.retry": "Volver a comprobar",
  "startup.storage.checkingTitle": "Comprobando el almacenamiento disponible",
  "startup.storage.checkingDescription":
    "Corvane se está asegurando de que este dispositivo tiene espacio suficiente para un espacio de trabajo privado y copias de revisión seguras.",
  "startup.storage.lowTitle": "Se necesita más espacio de almacenamiento",
  "startup.storage.lowDescription":
    "Hay {available} disponibles. Corvane necesita al menos {required} libres para poder empezar una tarea.",
  "startup.storage.failedTitle": "No se pudo comprobar el almacenamiento",
  "startup.storage.failedDescription":
    "Corvane no pudo verificar el espacio libre de este dispositivo. Revisa la unidad e inténtalo de nuevo.",
  "startup.storage.clearAndRetry": "Vaciar caché y reintentar",
  "startup.storage.retry": "Volver a comprobar",
  "startup.model.title": "Conecta un modelo de IA para continuar",
  "startup.model.description":
    "Inicia sesión para usar Corvane Cloud o abre los ajustes de modelos para conectar tu propio proveedor.",

  "security.title": "Tus originales están a salvo",
  "security.description":
    "Corvane trabaja sobre una copia temporal y te muestra cada cambio antes de aplicar nada. El contenido necesario para tu petición puede enviarse al servicio de IA que elijas.",

  "clipboard.copiedText": "Texto copiado",
  "clipboard.reading": "Leyendo el portapapeles…",
  "clipboard.copyFirst": "Copia algo y luego abre Corvane",
  "clipboard.summary": { one: "{count} elemento del portapapeles", other: "{count} elementos del portapapeles" },
  "clipboard.namedItems": { one: "{count} elemento · {name}", other: "{count} elementos · {name}" },
  "clipboard.isolatedWorkspace": "{name} · espacio de trabajo aislado",
  "clipboard.contents": "Contenido del portapapeles",
  "clipboard.more": "+ {count} más",
  "clipboard.ready": "Portapapeles listo",
  "clipboard.readyDescription":
    "Dile a Corvane qué quieres cambiar. El resultado aparecerá aquí sin reemplazar el original.",

  "conversation.runningTool": "Ejecutando {tool}…",
  "conversation.noChanges": "Terminado. No fue necesario cambiar ningún archivo.",
  "conversation.actions": { one: "{count} acción", other: "{count} acciones" },
  "conversation.results": "Resultados",
  "conversation.resultsReady": { one: "{count} elemento listo", other: "{count} elementos listos" },
  "conversation.applyTo": "Aplicar cambios a {path}",
  "conversation.originalAlt": "Original {path}",
  "conversation.resultAlt": "Resultado {path}",
  "conversation.imagePreviewUnavailable": "La imagen resultante está lista. No se pudo cargar la vista previa.",
  "conversation.newFileReady": "El archivo nuevo está listo",
  "conversation.fileRemovalReady": "La eliminación del archivo está lista",
  "conversation.updatedFileReady": "El archivo actualizado está listo",
  "conversation.noInlinePreview":
    "Corvane procesó este archivo en la misma tarea del Agente. Este formato no tiene vista previa integrada.",
  "conversation.originalsUntouched": "Los originales siguen intactos",
  "conversation.copyResult": "Copiar resultado",
  "conversation.saveSelected": "Guardar selección",
  "conversation.composerPlaceholder": "Pide a Corvane que cambie el contenido del portapapeles…",
  "conversation.messageAria": "Mensaje para Corvane",
  "conversation.sendAria": "Enviar instrucción con Intro",
  "conversation.sendTitle": "Enviar con Intro · Nueva línea con Mayús + Intro",
  "conversation.textChanges": "Cambios en el texto",
  "conversation.whitespaceOnly": "En este texto solo cambian saltos de línea, tabulaciones o espacios.",
  "conversation.remaining": "Aún quedan {count} cambios por revisar.",
  "conversation.replaceSelection": "Reemplazar selección",
  "conversation.answerReady": { one: "Respuesta lista, {count} cambio por revisar.", other: "Respuesta lista, {count} cambios por revisar." },

  "tool.bash": "Comando",
  "tool.read_file": "Leer archivo",
  "tool.write_file": "Escribir archivo",
  "tool.edit_file": "Editar archivo",
  "tool.edit_document": "Editar documento",
  "tool.list_dir": "Listar carpeta",
  "tool.use_model": "Usar modelo",
  "tool.running": "En curso",
  "tool.succeeded": "Correcto",
  "tool.notCompleted": "Sin completar",
  "tool.cancelled": "Cancelado / incompleto",

  "change.created": "creado",
  "change.modified": "modificado",
  "change.deleted": "eliminado",

  "message.noChangesNeeded": "Respuesta completada. No se cambió ningún archivo.",
  "message.cloudConnected": "Corvane Cloud se conectó de forma segura.",
  "message.shortcutUpdated": "Atajo global actualizado.",
  "message.requestFailed": "No se pudo completar la petición.",
  "message.cloudAuthorizationRequired":
    "Tu sesión de Corvane Cloud ha caducado. Vuelve a conectar tu cuenta en Ajustes para recuperar los modelos disponibles.",
  "message.cloudBalanceInsufficient":
    "Tu saldo de Corvane Cloud es insuficiente para esta petición. Añade fondos para continuar.",
  "message.invokeUnavailable": "Corvane no pudo iniciar esta petición. Inténtalo de nuevo.",
  "message.agentProcessExited":
    "El Agente interno se cerró antes de que el espacio de trabajo seguro estuviera listo. Inténtalo de nuevo; si sigue ocurriendo, instala la versión más reciente de Corvane y permítela en tu software de seguridad.",
  "message.diagnosticDetails": "Detalles de diagnóstico",
  "message.diagnosticSaved": "Registro de soporte guardado en .corvane/logs/agent.log.",
  "message.copyDiagnostic": "Copiar diagnóstico",
  "message.diagnosticCopied": "Copiado",
  "message.diagnosticCopyFailed": "No se pudo copiar",
  "message.appliedChanges": {
    one: "Se aplicó {count} cambio del Agente tras verificar el espacio de trabajo.",
    other: "Se aplicaron {count} cambios del Agente tras verificar el espacio de trabajo.",
  },
  "message.appliedTo": "Aplicado en {application}",
  "message.accessibilityClipboard":
    "El permiso de accesibilidad está desactivado. El resultado está en el portapapeles para pegarlo manualmente.",
  "message.verificationClipboard":
    "No se pudo verificar la app, la ventana o la selección original. El resultado está en el portapapeles.",
  "message.originalFileRestored": "Se restauró el archivo original.",
  "message.originalTextClipboard":
    "El texto original está en el portapapeles. Pégalo para restaurarlo manualmente.",
  "message.modelReady": "{name} está listo.",
  "message.imageModelReady": "{name} está listo para peticiones de imagen.",
  "message.cacheCleared": "Se borraron los archivos temporales y el historial para deshacer.",
  "message.sandboxMacPermission":
    "Esta versión de Corvane no tiene acceso a la virtualización de Linux (KVM). Instala la versión más reciente e inténtalo de nuevo.",
  "message.removedWhileRunning":
    "Corvane se reinstaló o se eliminó mientras estaba en ejecución. Cierra Corvane y vuelve a abrirlo.",
  "message.sandboxRuntimeMissing":
    "Esta instalación de Corvane está incompleta. Vuelve a instalar la versión más reciente e inténtalo de nuevo.",
  "message.sandboxWindowsStartFailed":
    "No se pudo iniciar el espacio de trabajo seguro. Vuelve a instalar Corvane o permítelo en la configuración de seguridad de Linux (como AppArmor o SELinux) e inténtalo de nuevo.",
  "message.sandboxStartupTimeout":
    "El espacio de trabajo seguro tardó demasiado en iniciarse. Cierra otras máquinas virtuales o herramientas de seguridad e inténtalo de nuevo.",
  "message.resultCopied": "Resultado copiado. La selección original no ha cambiado.",

  "tray.show": "Mostrar Corvane",
  "tray.capture": "Usar el portapapeles actual",
  "tray.settings": "Ajustes…",
  "tray.quit": "Salir de Corvane",

  "review.openOriginal": "Abrir copia del original",
  "review.openResult": "Abrir copia del resultado",
  "review.saveCopy": "Guardar una copia…",
  "review.saveTitle": "Guardar una copia",
  "review.copyHint":
    "Las copias de revisión se abren en tu app predeterminada. Editarlas no cambia el resultado pendiente. Guárdalas con un nombre nuevo; los archivos existentes nunca se sobrescriben.",
  "review.opened": "Se abrió una copia aparte. Editar esta copia no cambia el resultado de la tarea.",
  "review.saved": "Copia guardada en {path}. No se cambió ningún archivo existente.",
  "review.stale":
    "Este resultado ha cambiado o ya no está disponible. Revisa el último resultado de la tarea e inténtalo de nuevo.",
  "review.tooLarge": "Las copias de revisión admiten archivos de hasta 256 MiB.",
  "review.copyLimit":
    "Esta tarea alcanzó su límite de copias de vista previa. Termina la revisión antes de empezar una tarea nueva.",
  "review.exists": "Ese archivo ya existe. Elige otro nombre para guardar una copia.",
  "review.unsupported":
    "Este tipo de archivo no se puede abrir desde la revisión. Guarda una copia para examinarla con una app adecuada.",
  "review.openFailed":
    "No se pudo abrir la copia. Instala una app para este tipo de archivo o guarda una copia en su lugar.",
  "review.saveFailed":
    "No se pudo preparar ni guardar esta copia. Revisa la tarea y el destino e inténtalo de nuevo.",

  "stream.thinking": "Pensando…",
  "stream.responding": "Escribiendo la respuesta…",
  "stream.reviewing": "Comprobando los resultados de la tarea…",
  "stream.modelOutput": "Salida del modelo · generando (texto más reciente)",
};

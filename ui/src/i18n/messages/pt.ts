import type { Catalogue } from "./en";

export const pt: Catalogue = {
  "capture.inputLimit":
    "A seleção ultrapassa 20.000 arquivos ou 1 GiB. Escolha menos arquivos ou importe em partes.",
  "capture.rootLimit": "Selecione de 1 a 100 arquivos ou pastas por vez.",
  "capture.dialogTitle": "Importando conteúdo",
  "capture.preparing": "Preparando o espaço de trabalho…",
  "capture.scanning": "Verificando arquivos…",
  "capture.copying": "Copiando e conferindo…",
  "capture.installing": "Trocando o espaço de trabalho…",
  "capture.cleaning": "Limpando…",
  "capture.cancel": "Cancelar importação",
  "capture.cancelling": "Cancelando…",
  "capture.cancelled": "Importação cancelada. Sua tarefa anterior não foi alterada.",
  "capture.busy":
    "Já existe uma importação para o espaço de trabalho ou uma limpeza de cache em andamento. Aguarde a conclusão.",
  "capture.depthLimit":
    "As pastas selecionadas ultrapassam 128 níveis. Escolha um escopo menor.",
  "capture.entryLimit":
    "O escopo selecionado ultrapassa 25.000 entradas de arquivos e pastas. Escolha menos pastas.",
  "capture.found": "Encontrados {files} arquivos · {directories} pastas · {bytes}",
  "capture.copied": "Conferidos {done}/{total} arquivos · {bytes}/{totalBytes}",
  "capture.keepPrevious": "Sua tarefa atual continua disponível se a importação falhar ou for cancelada.",

  "language.system": "Usar o idioma do sistema",

  "common.close": "Fechar",
  "common.continue": "Continuar",
  "common.notNow": "Agora não",
  "common.recommended": "Recomendado",
  "common.connected": "Conectado",
  "common.loading": "Carregando…",
  "common.testing": "Testando…",
  "common.saving": "Salvando…",
  "common.required": "Obrigatório",
  "common.done": "Concluído",
  "common.none": "Nenhum",
  "common.selectAll": "Selecionar tudo",
  "common.undo": "Desfazer",
  "common.original": "Original",
  "common.result": "Resultado",
  "common.expand": "Expandir",
  "common.collapse": "Recolher",
  "common.stop": "Parar",
  "common.quit": "Sair do Corvane",
  "common.send": "Enviar",
  "common.newTask": "Nova tarefa",

  "status.working": "Trabalhando…",
  "status.readyToReview": "Pronto para revisar",
  "status.applying": "Aplicando…",
  "status.done": "Concluído",
  "status.copied": "Copiado",
  "status.restored": "Restaurado",
  "status.needsAttention": "Requer atenção",
  "status.understanding": "Entendendo seu pedido…",
  "status.stopping": "Parando…",
  "status.stopped": "Parado",

  "model.setup": "Configurar modelo",
  "model.choose": "Escolher modelo",
  "model.current": "Modelo: {model}",
  "model.cloudGroup": "Corvane Cloud",
  "model.customGroup": "Provedores personalizados",
  "model.agent": "Agente",
  "model.image": "Imagem",
  "model.text": "Texto",
  "model.imageName": "Modelo de imagem",
  "model.imageDescription": "Para geração de imagens e edições visuais.",
  "model.textName": "Modelo de texto",
  "model.textDescription": "Para redação, análise ou transformação direcionadas.",
  "model.remove": "Remover {name}",
  "model.displayName": "Nome de exibição",
  "model.usageDescription": "Quando o Agente deve usá-lo",
  "model.usagePlaceholder": "ex.: Ideal para edições fotorrealistas de imagens de produtos",
  "model.provider": "Provedor",
  "model.apiBaseUrl": "URL base da API",
  "model.availableModels": "Modelos disponíveis",
  "model.chooseOption": "Escolha um modelo…",
  "model.modelId": "ID do modelo",
  "model.apiKey": "Chave de API",
  "model.storedCredential": "Guardada no chaveiro da área de trabalho (Secret Service)",
  "model.refreshList": "Atualizar lista de modelos",
  "model.loadFromProvider": "Carregar modelos do provedor",
  "model.saveAndTest": "Salvar e testar este modelo",
  "model.addText": "Adicionar modelo de texto",
  "model.addImage": "Adicionar modelo de imagem",
  "model.saveSetup": "Salvar configuração de modelos",
  "model.saved": { one: "{count} modelo salvo.", other: "{count} modelos salvos." },
  "model.loaded": {
    one: "{count} modelo compatível carregado do provedor.",
    other: "{count} modelos compatíveis carregados do provedor.",
  },
  "model.customOpenAI": "Personalizado compatível com OpenAI",
  "model.placeholder.openai": "Seu modelo da OpenAI",
  "model.placeholder.anthropic": "Seu modelo Claude",
  "model.placeholder.gemini": "Seu modelo Gemini",
  "model.placeholder.openrouter": "Provedor/nome do modelo",
  "model.placeholder.groq": "Seu modelo da Groq",
  "model.placeholder.mistral": "Seu modelo da Mistral",
  "model.placeholder.custom": "Nome do modelo no seu provedor",

  "settings.title": "Configurações",
  "settings.subtitle": "Serviço de IA, acesso, idioma e atalho",
  "settings.close": "Fechar configurações",
  "settings.models.title": "Conexões de modelos de IA",
  "settings.models.description":
    "Comece com o Corvane Cloud para a configuração mais simples ou conecte seu próprio provedor. Escolha um modelo de chat na caixa de mensagem; o Agente usa especialistas em imagem automaticamente.",
  "settings.cloud.signedOut":
    "Entre uma vez e comece a usar nosso catálogo de modelos gerenciado, sem chaves de API, URLs base ou configuração de provedor.",
  "settings.cloud.selected":
    "O Cloud está conectado e selecionado para o Agente. Os modelos gerenciados de chat e imagem estão prontos para uso.",
  "settings.cloud.connected":
    "Sua conta do Cloud está conectada. Selecione-a para o Agente e use o Corvane sem gerenciar credenciais de provedores.",
  "settings.cloud.noKey": "Sem configurar chaves de API",
  "settings.cloud.catalog": "Catálogo de modelos gerenciado",
  "settings.cloud.noBalance": "Seu saldo do Cloud está zerado. Adicione fundos antes de escolher um modelo gerenciado.",
  "settings.cloud.imagePreferred":
    "O Agente usa primeiro este modelo de imagem gerenciado para geração de imagens e edições visuais.",
  "settings.cloud.connect": "Conectar o Corvane Cloud",
  "settings.cloud.signInStarting": "Abrindo o login do Corvane Cloud no seu navegador…",
  "settings.cloud.signInOpened": "Continue o login no Corvane Cloud no seu navegador.",
  "settings.cloud.addFunds": "Adicionar fundos",
  "settings.cloud.refresh": "Atualizar modelos",
  "settings.cloud.use": "Usar o Corvane Cloud",
  "settings.cloud.providerConnected":
    "O Cloud está conectado. O Agente pode usar seus modelos gerenciados de chat e imagem.",
  "settings.cloud.providerDisconnected":
    "Conecte sua conta acima para usar os modelos gerenciados de chat e imagem.",
  "settings.models.security":
    "As chaves de API ficam no chaveiro Secret Service da sua área de trabalho (como GNOME Keyring ou KWallet), só podem ser lidas pela sua conta de usuário e nunca chegam ao espaço de trabalho do Agente. Os especialistas em imagem usam o protocolo de imagens da OpenRouter ou um endpoint personalizado compatível.",
  "settings.workspace.title": "Acesso ao espaço de trabalho",
  "settings.workspace.toggle": "Permitir que o Corvane trabalhe com os itens copiados",
  "settings.workspace.remembered": "Esta escolha fica salva e pode ser alterada aqui a qualquer momento.",
  "settings.workspace.securityTitle": "Detalhes de segurança",
  "settings.workspace.securityDescription":
    "O trabalho acontece em um espaço de trabalho isolado e descartável. Ele pode usar ferramentas de desenvolvimento, a rede e instalações temporárias de pacotes, mas não tem acesso à configuração do app nem a arquivos que você não copiou. Os arquivos originais ficam inalterados até você escolher Aplicar.",
  "settings.language.title": "Idioma",
  "settings.language.description":
    "Escolha o idioma do Corvane. O idioma do sistema segue as configurações do seu dispositivo.",
  "settings.shortcut.title": "Atalhos de teclado",
  "settings.shortcut.description": "Escolha atalhos globais para as ações mais comuns do Corvane.",
  "settings.shortcut.copy": "Copiar",
  "settings.shortcut.copyDescription": "Usa o atalho padrão do sistema e não pode ser alterado aqui.",
  "settings.shortcut.useClipboard": "Usar a área de transferência atual",
  "settings.shortcut.useClipboardDescription":
    "Leva para o Corvane o texto, os arquivos ou a pasta copiados por último.",
  "settings.shortcut.newTask": "Nova tarefa",
  "settings.shortcut.newTaskDescription":
    "Limpa a conversa e restaura o espaço de trabalho isolado atual.",
  "settings.shortcut.openApp": "Abrir o Corvane",
  "settings.shortcut.openAppDescription": "Mostra o Corvane sem ler nem alterar a área de transferência.",
  "settings.storage.title": "Armazenamento",
  "settings.storage.description":
    "Os espaços de trabalho temporários são excluídos automaticamente. Os dados para desfazer ficam limitados a 7 dias, 50 tarefas e 2 GB. Os logs de diagnóstico são rotacionados ao chegar a 512 KB, guardam no máximo 2 arquivos por 7 dias e são removidos por Limpar cache.",
  "settings.storage.usage": "{cache} de cache · {total} no total",
  "settings.storage.clear": "Limpar cache",
  "settings.storage.clearing": "Limpando…",
  "settings.about.title": "Sobre o Corvane",
  "settings.about.description": "Informações de versão e distribuição desta instalação.",
  "settings.about.version": "Versão {version}",
  "settings.update.check": "Verificar atualizações",
  "settings.update.checking": "Verificando…",
  "settings.update.upToDate": "O Corvane está atualizado.",
  "settings.update.unavailable":
    "Não foi possível verificar se há atualizações. Tente novamente mais tarde ou use uma versão oficial.",
  "settings.update.availableTitle": "Há uma atualização do Corvane disponível",
  "settings.update.availableDescription":
    "O Corvane vai verificar a atualização assinada, instalá-la e reiniciar.",
  "settings.update.releaseNotes": "Novidades",
  "settings.update.later": "Mais tarde",
  "settings.update.install": "Atualizar e reiniciar",
  "settings.update.installing": "Baixando e instalando…",
  "settings.update.failed": "Não foi possível instalar a atualização. Tente novamente mais tarde.",
  "settings.update.signatureFailed":
    "A assinatura da atualização não corresponde a esta instalação. Baixe o instalador oficial mais recente ou fale com o suporte.",
  "settings.update.downloadFailed":
    "Não foi possível baixar a atualização. Verifique sua conexão e tente novamente.",
  "settings.update.permissionFailed":
    "O Corvane não tem permissão para substituir esta instalação. Reinstale a versão oficial mais recente.",
  "settings.update.downloadInstaller": "Baixar pelo site",

  "startup.windows.checkingTitle": "Verificando a compatibilidade com o Linux",
  "startup.windows.checkingDescription":
    "O Corvane está verificando se este sistema Linux consegue executar o espaço de trabalho seguro.",
  "startup.windows.failedTitle": "Não foi possível verificar o Linux",
  "startup.windows.failedDescription":
    "O Corvane não conseguiu verificar este sistema Linux. Verifique novamente antes de iniciar uma tarefa.",
  "startup.windows.retry": "Verificar novamente",
  "startup.storage.checkingTitle": "Verificando o armazenamento disponível",
  "startup.storage.checkingDescription":
    "O Corvane está conferindo se este dispositivo tem espaço suficiente para um espaço de trabalho privado e cópias de revisão seguras.",
  "startup.storage.lowTitle": "É preciso mais espaço de armazenamento",
  "startup.storage.lowDescription":
    "{available} disponíveis. O Corvane precisa de pelo menos {required} livres para iniciar uma tarefa.",
  "startup.storage.failedTitle": "Não foi possível verificar o armazenamento",
  "startup.storage.failedDescription":
    "O Corvane não conseguiu verificar o espaço livre neste dispositivo. Verifique a unidade e tente novamente.",
  "startup.storage.clearAndRetry": "Limpar cache e tentar de novo",
  "startup.storage.retry": "Verificar novamente",
  "startup.model.title": "Conecte um modelo de IA para continuar",
  "startup.model.description":
    "Entre para usar o Corvane Cloud ou abra as configurações de modelos para conectar seu próprio provedor.",

  "security.title": "Seus originais ficam seguros",
  "security.description":
    "O Corvane trabalha em uma cópia temporária e mostra cada alteração antes de aplicar qualquer coisa. O conteúdo necessário para o seu pedido pode ser enviado ao serviço de IA que você escolher.",

  "clipboard.copiedText": "Texto copiado",
  "clipboard.reading": "Lendo a área de transferência…",
  "clipboard.copyFirst": "Copie algo e depois abra o Corvane",
  "clipboard.summary": {
    one: "{count} item da área de transferência",
    other: "{count} itens da área de transferência",
  },
  "clipboard.namedItems": { one: "{count} item · {name}", other: "{count} itens · {name}" },
  "clipboard.isolatedWorkspace": "{name} · espaço de trabalho isolado",
  "clipboard.contents": "Conteúdo da área de transferência",
  "clipboard.more": "+ {count} a mais",
  "clipboard.ready": "Área de transferência pronta",
  "clipboard.readyDescription":
    "Diga ao Corvane o que mudar. O resultado vai aparecer aqui sem substituir o original.",

  "conversation.runningTool": "Executando {tool}…",
  "conversation.noChanges": "Concluído. Nenhuma alteração de arquivo foi necessária.",
  "conversation.actions": { one: "{count} ação", other: "{count} ações" },
  "conversation.results": "Resultados",
  "conversation.resultsReady": { one: "{count} item pronto", other: "{count} itens prontos" },
  "conversation.applyTo": "Aplicar alterações em {path}",
  "conversation.originalAlt": "Original {path}",
  "conversation.resultAlt": "Resultado {path}",
  "conversation.imagePreviewUnavailable": "A imagem resultante está pronta. Não foi possível carregar a prévia.",
  "conversation.newFileReady": "O novo arquivo está pronto",
  "conversation.fileRemovalReady": "A remoção do arquivo está pronta",
  "conversation.updatedFileReady": "O arquivo atualizado está pronto",
  "conversation.noInlinePreview":
    "O Corvane processou este arquivo na mesma tarefa do Agente. Este formato não tem prévia integrada.",
  "conversation.originalsUntouched": "Os originais continuam intactos",
  "conversation.copyResult": "Copiar resultado",
  "conversation.saveSelected": "Salvar seleção",
  "conversation.composerPlaceholder": "Peça ao Corvane para alterar o conteúdo da área de transferência…",
  "conversation.messageAria": "Mensagem para o Corvane",
  "conversation.sendAria": "Enviar instrução com Enter",
  "conversation.sendTitle": "Enviar com Enter · Nova linha com Shift + Enter",
  "conversation.textChanges": "Alterações no texto",
  "conversation.whitespaceOnly": "Neste texto, só mudam quebras de linha, tabulações ou espaços.",
  "conversation.remaining": "Ainda há {count} alterações para revisar.",
  "conversation.replaceSelection": "Substituir seleção",
  "conversation.answerReady": { one: "Resposta pronta, {count} alteração para revisar.", other: "Resposta pronta, {count} alterações para revisar." },

  "tool.bash": "Comando",
  "tool.read_file": "Ler arquivo",
  "tool.write_file": "Gravar arquivo",
  "tool.edit_file": "Editar arquivo",
  "tool.edit_document": "Editar documento",
  "tool.list_dir": "Listar pasta",
  "tool.use_model": "Usar modelo",
  "tool.running": "Em execução",
  "tool.succeeded": "Concluída",
  "tool.notCompleted": "Não concluída",
  "tool.cancelled": "Cancelada / incompleta",

  "change.created": "criado",
  "change.modified": "modificado",
  "change.deleted": "excluído",

  "message.noChangesNeeded": "Resposta concluída. Nenhum arquivo foi alterado.",
  "message.cloudConnected": "Corvane Cloud conectado com segurança.",
  "message.shortcutUpdated": "Atalho global atualizado.",
  "message.requestFailed": "Não foi possível concluir o pedido.",
  "message.cloudAuthorizationRequired":
    "Sua sessão do Corvane Cloud expirou. Reconecte sua conta em Configurações para recuperar os modelos disponíveis.",
  "message.cloudBalanceInsufficient":
    "Seu saldo do Corvane Cloud é insuficiente para este pedido. Adicione fundos para continuar.",
  "message.invokeUnavailable": "O Corvane não conseguiu iniciar este pedido. Tente novamente.",
  "message.agentProcessExited":
    "O Agente interno foi encerrado antes de o espaço de trabalho seguro ficar pronto. Tente novamente; se isso continuar acontecendo, instale a versão mais recente do Corvane e libere-o no seu software de segurança.",
  "message.diagnosticDetails": "Detalhes do diagnóstico",
  "message.diagnosticSaved": "Log de suporte salvo em .corvane/logs/agent.log.",
  "message.copyDiagnostic": "Copiar diagnóstico",
  "message.diagnosticCopied": "Copiado",
  "message.diagnosticCopyFailed": "Falha ao copiar",
  "message.appliedChanges": {
    one: "{count} alteração do Agente aplicada após a verificação do espaço de trabalho.",
    other: "{count} alterações do Agente aplicadas após a verificação do espaço de trabalho.",
  },
  "message.appliedTo": "Aplicado em {application}",
  "message.accessibilityClipboard":
    "A permissão de acessibilidade está desativada. O resultado está na área de transferência para colar manualmente.",
  "message.verificationClipboard":
    "Não foi possível verificar o app, a janela ou a seleção original. O resultado está na área de transferência.",
  "message.originalFileRestored": "O arquivo original foi restaurado.",
  "message.originalTextClipboard":
    "O texto original está na área de transferência. Cole-o para restaurar manualmente.",
  "message.modelReady": "{name} está pronto.",
  "message.imageModelReady": "{name} está pronto para pedidos de imagem.",
  "message.cacheCleared": "Os arquivos temporários e o histórico para desfazer foram apagados.",
  "message.sandboxMacPermission":
    "Esta versão do Corvane não tem acesso à virtualização do Linux (KVM). Instale a versão mais recente e tente novamente.",
  "message.removedWhileRunning":
    "O Corvane foi reinstalado ou removido enquanto estava em execução. Encerre o Corvane e abra-o novamente.",
  "message.sandboxRuntimeMissing":
    "Esta instalação do Corvane está incompleta. Reinstale a versão mais recente e tente novamente.",
  "message.sandboxWindowsStartFailed":
    "Não foi possível iniciar o espaço de trabalho seguro. Reinstale o Corvane ou libere-o nas configurações de segurança do Linux (como AppArmor ou SELinux) e tente novamente.",
  "message.sandboxStartupTimeout":
    "O espaço de trabalho seguro demorou demais para iniciar. Feche outras máquinas virtuais ou ferramentas de segurança e tente novamente.",
  "message.resultCopied": "Resultado copiado. A seleção original não foi alterada.",

  "tray.show": "Mostrar o Corvane",
  "tray.capture": "Usar a área de transferência atual",
  "tray.settings": "Configurações…",
  "tray.quit": "Sair do Corvane",

  "review.openOriginal": "Abrir cópia do original",
  "review.openResult": "Abrir cópia do resultado",
  "review.saveCopy": "Salvar uma cópia…",
  "review.saveTitle": "Salvar uma cópia",
  "review.copyHint":
    "As cópias de revisão abrem no seu app padrão. Editá-las não altera o resultado pendente. Salve com um nome novo; arquivos existentes nunca são substituídos.",
  "review.opened": "Uma cópia separada foi aberta. Editar esta cópia não altera o resultado da tarefa.",
  "review.saved": "Cópia salva em {path}. Nenhum arquivo existente foi alterado.",
  "review.stale":
    "Este resultado mudou ou não está mais disponível. Revise o resultado mais recente da tarefa e tente novamente.",
  "review.tooLarge": "As cópias de revisão aceitam arquivos de até 256 MiB.",
  "review.copyLimit":
    "Esta tarefa atingiu o limite de cópias de prévia. Termine a revisão antes de iniciar uma nova tarefa.",
  "review.exists": "Esse arquivo já existe. Escolha outro nome para salvar uma cópia.",
  "review.unsupported":
    "Este tipo de arquivo não pode ser aberto pela revisão. Salve uma cópia para examiná-la em um app adequado.",
  "review.openFailed":
    "Não foi possível abrir a cópia. Instale um app para este tipo de arquivo ou salve uma cópia.",
  "review.saveFailed":
    "Não foi possível preparar ou salvar esta cópia. Verifique a tarefa e o destino e tente novamente.",

  "stream.thinking": "Pensando…",
  "stream.responding": "Escrevendo a resposta…",
  "stream.reviewing": "Verificando os resultados da tarefa…",
  "stream.modelOutput": "Saída do modelo · gerando (texto mais recente)",
};

/*
 * Chooses a language code and builds the translated notice for it. app_language() reduces the
 * preference and the system tags to a code that has a row in k_texts, by way of supported();
 * still_running_notice() then looks that row up and puts the quit label into its body. The table
 * is the one list of languages here, so a new row makes a language both selectable and translated.
 */
#include "still_running.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/message.h"

namespace corvane::shell {

namespace {

struct Texts {
    std::string_view language;
    std::string_view summary;
    std::string_view body;  // {} is the Quit item's label
};

// The English row comes first because still_running_notice() starts from k_texts[0]. Codes are in
// lower case, since supported() lowers a tag before it compares. Each body holds one {}.
constexpr std::array<Texts, 6> k_texts{{
    {"en", "Corvane is still running",
     "It stays open in the background so its keyboard shortcuts keep working. To bring the window back, start Corvane "
     "from the launcher or run corvane. To quit, choose \u201c{}\u201d in the window's menu or press Ctrl+Q in the "
     "window."},
    {"zh", "Corvane \u4ecd\u5728\u8fd0\u884c",
     "Corvane \u4f1a\u5728\u540e\u53f0\u7ee7\u7eed\u8fd0\u884c\uff0c\u4ee5\u4fbf\u5176\u952e\u76d8\u5feb\u6377\u952e"
     "\u4fdd\u6301\u53ef\u7528\u3002\u8981\u91cd\u65b0\u6253\u5f00\u7a97\u53e3\uff0c\u8bf7\u4ece\u542f\u52a8\u5668"
     "\u542f\u52a8 Corvane \u6216\u8fd0\u884c corvane\u3002\u8981\u9000\u51fa\uff0c\u8bf7\u5728\u7a97\u53e3\u83dc\u5355"
     "\u4e2d\u9009\u62e9\u201c{}\u201d\uff0c\u6216\u5728\u7a97\u53e3\u4e2d\u6309 Ctrl+Q\u3002"},
    {"de", "Corvane l\u00e4uft weiter",
     "Corvane bleibt im Hintergrund ge\u00f6ffnet, damit seine Tastenk\u00fcrzel funktionieren. Um das Fenster "
     "zur\u00fcckzuholen, starten Sie Corvane \u00fcber den Starter oder f\u00fchren Sie corvane aus. Zum Beenden "
     "w\u00e4hlen Sie \u201e{}\u201c im Men\u00fc des Fensters oder dr\u00fccken Sie im Fenster Strg+Q."},
    {"fr", "Corvane est toujours en cours d\u2019ex\u00e9cution",
     "Corvane reste ouvert en arri\u00e8re-plan pour que ses raccourcis clavier continuent de fonctionner. Pour "
     "rouvrir la fen\u00eatre, lancez Corvane depuis le lanceur ou ex\u00e9cutez corvane. Pour quitter, choisissez "
     "\u00ab\u00a0{}\u00a0\u00bb dans le menu de la fen\u00eatre ou appuyez sur Ctrl+Q dans la fen\u00eatre."},
    {"es", "Corvane sigue en ejecuci\u00f3n",
     "Corvane sigue abierto en segundo plano para que sus atajos de teclado funcionen. Para volver a mostrar la "
     "ventana, inicia Corvane desde el lanzador o ejecuta corvane. Para salir, elige \u00ab{}\u00bb en el men\u00fa "
     "de la ventana o pulsa Ctrl+Q en la ventana."},
    {"pt", "O Corvane continua em execu\u00e7\u00e3o",
     "O Corvane continua aberto em segundo plano para que seus atalhos de teclado funcionem. Para trazer a janela de "
     "volta, abra o Corvane pelo lan\u00e7ador ou execute corvane. Para sair, escolha \u201c{}\u201d no menu da "
     "janela ou pressione Ctrl+Q na janela."},
}};

// Cuts the tag at its first - or _ and lowers what is left: "pt_BR" and "PT-br" both give "pt". A
// tag with neither is taken whole, as substr() accepts npos for a length. The lambda takes
// unsigned char because std::tolower is undefined for negative values other than EOF.
std::optional<std::string> supported(std::string_view tag) {
    std::string primary(tag.substr(0, tag.find_first_of("-_")));
    std::transform(primary.begin(), primary.end(), primary.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& texts : k_texts)
        if (texts.language == primary) return primary;
    return std::nullopt;
}

}  // namespace

std::string app_language(const std::optional<std::string>& preference, const std::vector<std::string>& system_tags) {
    // A preference without a row falls through to the system tags: "it" with the tags "nl-NL" and
    // "pt-BR" gives "pt".
    if (preference && *preference != "system")
        if (auto code = supported(*preference)) return *code;
    for (const auto& tag : system_tags)
        if (auto code = supported(tag)) return *code;
    return "en";
}

StillRunningNotice still_running_notice(std::string_view language, std::string_view quit_label) {
    // Starting at the English row keeps the pointer from being null. The match below is exact, so
    // a full tag such as "pt-BR" gets English; pass a code from app_language().
    const Texts* texts = &k_texts[0];
    for (const auto& candidate : k_texts)
        if (candidate.language == language) texts = &candidate;
    return {std::string(texts->summary), fill(texts->body, quit_label)};
}

}  // namespace corvane::shell

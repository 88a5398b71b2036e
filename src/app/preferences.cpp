// The settings the shells read through the App (declared in lifetime.h): a shell never takes the
// settings lock itself.
#include "app/lifetime.h"
#include "settings/settings_store.h"

namespace corvane {

std::optional<std::string> language_preference(App& app) {
    AppState* state = app.state_if_set();
    if (!state) return std::nullopt;
    auto store = state->settings_store.lock();
    if (!store) return std::nullopt;
    return (*store)->get_string("language");
}

}  // namespace corvane

#pragma once
// The command table: every command by name, with the lane it runs on and its handler. Each area
// fills it through its own register_commands; the dispatcher (src/app) runs what it finds.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command/args.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane {

class ShellServices;
struct AppState;
namespace platform {
class CredentialStore;
}

// Where a command runs: on the main thread, on a worker of the task runtime, or on a thread
// started for it alone (spawn_blocking).
enum class Lane { Main, Runtime, Pool };

// What a handler sees of the running application: its arguments and the collaborators below the
// wiring. Handlers that use the shared state include state/app_state.h.
struct CommandContext {
    ShellServices& shell;
    // The credential store (the driver picks one; the app uses the desktop's Secret Service).
    platform::CredentialStore& credentials;
    // Directory that holds agent-runtime/index.js; empty means the default next to the executable.
    const std::filesystem::path& resource_dir;
    // Present from the end of the setup step until the process ends.
    AppState* app_state;
    Args args;
    AppState& state() { return *app_state; }
};

using Handler = std::function<Result<Json>(CommandContext&)>;

// A result's compact JSON text, written by the command itself: answers too large to build as JSON
// values first (a large diff holds hundreds of thousands of spans) are answered as written.
struct JsonText {
    std::string text;
};
using TextHandler = std::function<Result<JsonText>(CommandContext&)>;

// A command answers through `handler`, or through `text_handler` when it writes its own JSON text.
struct CommandSpec {
    std::string name;
    Lane lane;
    Handler handler;
    TextHandler text_handler = nullptr;
};

class CommandTable {
public:
    void add(std::string name, Lane lane, Handler handler);
    void add_text(std::string name, Lane lane, TextHandler handler);
    const CommandSpec* find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::vector<CommandSpec> m_commands;
};

}  // namespace corvane

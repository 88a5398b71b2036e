#pragma once
// The running application: the shell's services, the one AppState (present once the setup step
// has run), the task runtime and the platform services. The dispatcher hands a command the parts
// it may use (CommandContext); the shells and the driver hold the App.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "command/runtime.h"
#include "platform/credentials.h"
#include "platform/shell.h"
#include "state/app_state.h"
#include "storage/home_lock.h"

namespace corvane {

struct AppOptions {
    // Directory that holds agent-runtime/index.js; empty means the default next to the executable.
    std::filesystem::path resource_dir;
};

class App {
public:
    // The task runtime's worker threads.
    static constexpr std::size_t k_runtime_workers = 8;

    App(ShellServices& shell, AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    ShellServices& shell() { return m_shell; }
    const AppOptions& options() const { return m_options; }
    TaskRuntime& runtime() { return *m_runtime; }
    // The credential store (the driver picks one; the app uses the desktop's Secret Service).
    platform::CredentialStore& credentials() { return *m_credentials; }
    void set_credentials(std::unique_ptr<platform::CredentialStore> store) {
        m_credentials = std::move(store);
        platform::set_process_credentials(m_credentials.get());
    }

    // The state exists from the end of the setup step until the process ends.
    bool has_state() const { return m_state != nullptr; }
    AppState& state() { return *m_state; }
    // The state, or null before the setup step has run.
    AppState* state_if_set() { return m_state.get(); }
    void install_state(std::unique_ptr<AppState> state) { m_state = std::move(state); }
    // The lock that makes this process the home's only owner, held as long as the App lives; the
    // home's users check it through storage::check_home_owner.
    void hold_home_lock(storage::HomeLock lock);

    // Any thread. Sends an event to every web view.
    void emit(const std::string& event, const Json& payload) { m_shell.emit(event, payload); }

    // Commands and jobs in flight (used by corvane-headless to know when it may exit).
    std::atomic<int> in_flight{0};

private:
    ShellServices& m_shell;
    AppOptions m_options;
    // The destructor tears down in the order the parts depend on: the runtime's queued jobs run,
    // its workers are joined and every blocking job (a Pool command, a capture) has ended
    // (TaskRuntime's destructor) while the state and the credential store still exist; the home
    // lock goes last, once no command or capture can touch the home any more. The agent's two
    // reader threads are the exception: they are never joined and hold what they use through
    // shared ownership, so a child killed with the state may still have its end appended to the
    // agent log in the home.
    std::optional<storage::HomeLock> m_home_lock;
    std::unique_ptr<TaskRuntime> m_runtime;
    std::unique_ptr<platform::CredentialStore> m_credentials;
    std::unique_ptr<AppState> m_state;
};

// Main thread. An abnormal end on the main thread ends the process: one line on standard
// error, exit status 101.
[[noreturn]] void abort_main_thread(const std::string& what);

}  // namespace corvane

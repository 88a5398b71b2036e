/*
 * Builds and tears down the parts the App owns, keeping the process-wide pointers to its
 * credential store and home lock in step with them.
 */
#include "app/app.h"

#include <cstdio>
#include <unistd.h>

namespace corvane {

App::App(ShellServices& shell, AppOptions options)
    : m_shell(shell), m_options(std::move(options)), m_runtime(std::make_unique<TaskRuntime>(k_runtime_workers)),
      m_credentials(std::make_unique<platform::MemoryCredentialStore>()) {
    platform::set_process_credentials(m_credentials.get());
}

App::~App() {
    m_runtime.reset();
    m_state.reset();
    platform::set_process_credentials(nullptr);
    m_credentials.reset();
    // Unregisters the lock only if it is this App's own.
    if (m_home_lock && storage::process_home_lock() == &*m_home_lock) storage::set_process_home_lock(nullptr);
}

void App::hold_home_lock(storage::HomeLock lock) {
    m_home_lock.emplace(std::move(lock));
    // Registers the member's address, since the parameter dies when this returns.
    storage::set_process_home_lock(&*m_home_lock);
}

void abort_main_thread(const std::string& what) {
    std::fprintf(stderr, "thread 'main' ended abnormally: %s\n", what.c_str());
    std::fflush(stderr);
    ::_exit(101);
}

}  // namespace corvane

/*
 * Runs the agent runtime as a child process and talks to it in JSON lines over pipes. start()
 * spawns the new child, stops the previous one, sends a start line with the model keys and hands
 * the output pipe to an event reader. follow_up() and abort() go through send(), which checks that
 * the child still runs before it writes. A detached thread keeps the tail of standard error, from
 * which the exit messages are made. Only the owning AgentProcess reaps a child; other holders of
 * its handle signal and wait through the pidfd.
 */
#include "agent/agent_controller.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/agent_log.h"
#include "agent/event_reader.h"
#include "agent/model_commands.h"
#include "installation/installation.h"
#include "lib/fs.h"
#include "lib/random.h"
#include "lib/utf8.h"
#include "storage/storage.h"

extern char** environ;

namespace stdfs = std::filesystem;

namespace corvane::agent {

struct Child {
    fs::UniqueFd pidfd;
};

struct ChildInput {
    fs::UniqueFd fd;
};

namespace {

// Through syscall(): the C library's own pidfd wrappers lack C linkage in C++ on glibc 2.36.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
}

constexpr auto k_write_stall = std::chrono::seconds(10);

void zero(std::string& s) {
    // Resizing to the capacity never reallocates. It brings bytes past the current length, left
    // there by longer contents, into the range that wipe_string() gets.
    s.resize(s.capacity());
    wipe_string(s);
}

Json to_json(const ModelCommand& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["description"] = m.description;
    j["capability"] = m.capability;
    j["kind"] = m.kind;
    j["baseUrl"] = m.base_url;
    j["model"] = m.model;
    // The key becomes an ordinary string in the JSON tree here. serialise_and_wipe() clears it
    // later, but only if it sits under "apiKey" in an entry of the list whose name it is given.
    j["apiKey"] = std::string(m.api_key.view());
    return j;
}

Json to_json(const ModelCredentialCommand& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["apiKey"] = std::string(m.api_key.view());
    return j;
}

// Counts the bytes of a serialisation without keeping them.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
    std::size_t count = 0;
};

// Runs the serialiser in storage that is wiped afterwards: it escapes texts through a buffer of
// its own, which would otherwise keep the keys it wrote last.
void serialise_into(const Json& value, nlohmann::detail::output_adapter_t<char> out) {
    using Serializer = nlohmann::detail::serializer<Json>;
    alignas(Serializer) unsigned char storage[sizeof(Serializer)];
    // Invalid UTF-8 is written as the replacement character. Throwing on it instead would skip the
    // destructor and the wipe of the storage below.
    auto* serializer = new (storage) Serializer(std::move(out), ' ', nlohmann::detail::error_handler_t::replace);
    serializer->dump(value, false, false, 0);
    serializer->~Serializer();
    OPENSSL_cleanse(storage, sizeof storage);
}

// Serialises a command line and wipes the keys it carried in the JSON tree. The line is written
// into a buffer sized beforehand, so no outgrown copy of it is ever released unwiped.
std::string serialise_and_wipe(Json& command, const char* list_key) {
    // The first pass only counts. If it finds 200 bytes, 201 are reserved, the last for the
    // newline, so neither the second pass nor push_back() has to grow the line. Both passes must
    // therefore serialise the same, unchanged tree.
    auto counter = std::make_shared<CountingOutput>();
    serialise_into(command, counter);
    std::string line;
    line.reserve(counter->count + 1);
    serialise_into(command, std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(line));
    line.push_back('\n');
    if (command.contains(list_key)) {
        for (auto& entry : command[list_key]) {
            if (entry.contains("apiKey") && entry["apiKey"].is_string()) wipe_string(entry["apiKey"].get_ref<std::string&>());
        }
    }
    return line;
}

// Runs on a detached thread until the pipe ends, a read fails or the lock fails. It owns the
// descriptor and a share of the buffer, so it may outlast both the AgentProcess and the
// controller.
void read_diagnostics(fs::UniqueFd fd, Diagnostics diagnostics) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        auto guard = diagnostics->lock();
        if (!guard) break;
        std::string& tail = **guard;
        tail.append(buffer, static_cast<size_t>(n));
        // Drops the oldest bytes: 65,000 held plus 4,096 just read make 69,096, so the first 3,560
        // go and 65,536 stay.
        if (tail.size() > k_diagnostics_bytes) tail.erase(0, tail.size() - k_diagnostics_bytes);
    }
}

// A runtime that went with the program's own tree (a reinstall or removal while Corvane ran) is
// mended by starting Corvane again, not by installing it again.
Error runtime_missing(const char* text) {
    return Error(installation::program_removed() ? installation::k_removed_while_running : text);
}

}  // namespace

bool prompt_is_valid(const std::string& prompt) { return utf8::count(prompt) <= 20000 && !utf8::is_blank(prompt); }

bool is_uuid(const std::string& s) {
    auto hex = [](std::string_view v) {
        for (char c : v)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    auto hyphenated = [&](std::string_view v) {
        return v.size() == 36 && v[8] == '-' && v[13] == '-' && v[18] == '-' && v[23] == '-' && hex(v.substr(0, 8)) &&
               hex(v.substr(9, 4)) && hex(v.substr(14, 4)) && hex(v.substr(19, 4)) && hex(v.substr(24));
    };
    // The length picks the one form that can match: 32 bare hex digits, 36 with hyphens, 38 with
    // braces around those 36, or 45 with the nine characters of "urn:uuid:" in front. Testing it
    // first also keeps the fixed offsets in hyphenated() within range.
    std::string_view v = s;
    if (v.size() == 32) return hex(v);
    if (v.size() == 36) return hyphenated(v);
    if (v.size() == 38) return v.front() == '{' && v.back() == '}' && hyphenated(v.substr(1, 36));
    if (v.size() == 45) return v.substr(0, 9) == "urn:uuid:" && hyphenated(v.substr(9));
    return false;
}

std::string new_uuid_v4() { return uuid_v4(); }

Result<stdfs::path> runtime_executable() {
    std::error_code ec;
    // Linux adds " (deleted)" to this link's text once the binary has been unlinked. That changes
    // only the last component, so the parent directory can still be taken from it.
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::os_error(ec.value());
    if (!exe.has_parent_path()) return Error("Corvane executable has no parent directory");
    return exe.parent_path() / "corvane-agent";
}

stdfs::path default_resource_dir() {
    std::error_code ec;
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    stdfs::path dir = exe.parent_path();
    // For an executable in /usr/bin this looks for /usr/bin/resources/agent-runtime first and
    // otherwise settles on /usr/share/corvane, without checking that the latter exists.
    if (stdfs::exists(dir / "resources" / "agent-runtime", ec)) return dir / "resources";
    return dir.parent_path() / "share" / "corvane";
}

std::string agent_process_exited(const Diagnostics& diagnostics) {
    // The thread that reads standard error may lag behind the child's exit, hence seven looks with
    // a 25 ms pause after each of the first six. The first look that finds non-blank text ends the
    // wait.
    for (int attempt = 0; attempt < 7; ++attempt) {
        std::string raw;
        if (auto guard = diagnostics->lock(); guard) raw = **guard;
        // The tail is trimmed by bytes and may begin inside a multi-byte character, so it goes
        // through a lossy conversion before it is decoded step by step.
        const std::string text = utf8::lossy(raw);
        std::string collapsed;
        bool pending_space = false;
        for (size_t i = 0; i < text.size();) {
            const utf8::Decoded d = utf8::decode(text, i);
            if (utf8::is_white_space(d.code)) {
                // A space is only noted here and written when another character follows, which
                // drops white space at both ends: "\n a \t b\n" becomes "a b".
                pending_space = !collapsed.empty();
            } else {
                if (pending_space) collapsed.push_back(' ');
                pending_space = false;
                collapsed.append(text, i, d.length);
            }
            i += d.length;
        }
        if (!collapsed.empty()) {
            collapsed.erase(0, utf8::tail_start(collapsed, 4000));
            return "AGENT_PROCESS_EXITED: The internal Agent process exited before the secure workspace was ready: " +
                   collapsed;
        }
        if (attempt < 6) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "AGENT_PROCESS_EXITED: The internal Agent process exited before the secure workspace was ready";
}

std::string agent_write_error(int error_number, const Diagnostics& diagnostics) {
    // EPIPE means that the read end of the child's input is closed, so what the child last wrote
    // to standard error explains more than the system's text would.
    if (error_number == EPIPE) return agent_process_exited(diagnostics);
    return fs::io_error_message(error_number);
}

void end_child(const ChildHandle& child) {
    if (!child || !child->pidfd.valid()) return;
    const int pidfd = child->pidfd.get();
    // Sending fails, for example, when the child has already been reaped; there is then no exit
    // left to wait for.
    if (signal_pidfd(pidfd, SIGKILL) != 0) return;
    // The pidfd turns readable once the child has exited; it stays unreaped for its owner.
    pollfd exited{pidfd, POLLIN, 0};
    while (::poll(&exited, 1, -1) < 0 && errno == EINTR) {
    }
}

// The pid is still unreaped here (its only reaper is this AgentProcess), so it names the child.
AgentProcess::AgentProcess(pid_t pid, int stdin_fd, Diagnostics diagnostics, TaskCapture task_capture)
    : m_pid(pid), m_child(std::make_shared<const Child>(Child{fs::UniqueFd(open_pidfd(pid))})),
      m_stdin(std::make_unique<ChildInput>(ChildInput{fs::UniqueFd(stdin_fd)})), m_diagnostics(std::move(diagnostics)),
      m_task_capture(std::move(task_capture)) {}

// Without an earlier shutdown() the child is killed outright. This also covers the returns in
// start() between building the process object and storing it, so no child is left running unowned.
AgentProcess::~AgentProcess() {
    if (!m_shut_down) kill_and_reap();
}

void AgentProcess::kill_and_reap() {
    if (m_reaped) return;
    // Without a pidfd the bare pid is still safe: only this object reaps the child, and it has not.
    if (m_child->pidfd.valid())
        signal_pidfd(m_child->pidfd.get(), SIGKILL);
    else
        ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // From here on the pid may be given to another process, so this flag bars any later kill or
    // waitpid on it.
    m_reaped = true;
}

Result<bool> AgentProcess::has_exited() {
    if (m_reaped) return true;
    int status = 0;
    // WNOHANG yields 0 while the child runs and its pid once it has exited, which also reaps it.
    // The result is remembered because a second waitpid on the same child would fail instead of
    // reporting the exit again.
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r < 0) return fs::os_error(errno);
    if (r == 0) return false;
    m_reaped = true;
    return true;
}

namespace {
// Keeps a write to a closed pipe from raising SIGPIPE on this thread, whatever the process's
// disposition: the signal is blocked during the write and a pending one is consumed.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the guard was not caused by this write. The destructor
        // then consumes nothing, so that earlier signal is not swallowed.
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &m_old);
    }
    ~SigpipeGuard() {
        if (!m_was_pending) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            timespec zero_wait{0, 0};
            // The signal has to be consumed before the old mask returns; if SIGPIPE is unblocked
            // in that mask, a pending one would be delivered at once.
            while (sigtimedwait(&pipe_only, nullptr, &zero_wait) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_old;
    bool m_was_pending = false;
};
}  // namespace

Result<void> AgentProcess::write_line(std::string& line) {
    SigpipeGuard no_sigpipe;
    size_t done = 0;
    int failure = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (done < line.size()) {
        // start() makes this descriptor non-blocking, so one call may take only part of the line.
        // If 65,536 of 100,000 bytes are taken, the next call begins at offset 65,536 with 34,464
        // left.
        ssize_t n = ::write(m_stdin->fd.get(), line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // The limit runs from the last progress and not from the start of the line, so a slow
            // child is tolerated as long as it keeps taking bytes.
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            failure = errno;
            break;
        }
        auto waited = std::chrono::steady_clock::now() - last_progress;
        if (waited >= k_write_stall) {
            failure = ETIMEDOUT;
            break;
        }
        // Waits only for what remains of the limit: after 4 s without progress the timeout is
        // 6,001 ms. The extra millisecond makes up for rounding down, which near the limit would
        // give a timeout of 0 and a busy loop.
        pollfd p{m_stdin->fd.get(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(k_write_stall - waited).count()) + 1);
    }
    // Failures leave the loop by break and not by return, so that the line is wiped on every
    // outcome before the error text is built.
    zero(line);
    if (failure == 0) return {};
    // A line cut short must never be followed by another one.
    if (failure == ETIMEDOUT) kill_and_reap();
    return Error(agent_write_error(failure, m_diagnostics));
}

void AgentProcess::shutdown() {
    if (m_shut_down) return;
    std::string line = "{\"id\":\"" + new_uuid_v4() + "\",\"type\":\"shutdown\"}\n";
    {
        SigpipeGuard no_sigpipe;
        (void)::write(m_stdin->fd.get(), line.data(), line.size());  // non-blocking; errors are ignored
    }
    zero(line);
    bool exited = false;
    // Up to 60 checks with 50 ms pauses give the child about 3 seconds. A check that sees the exit
    // also reaps the child; one that fails ends the wait and leads to the kill below.
    for (int i = 0; i < 60; ++i) {
        auto r = has_exited();
        if (!r) break;
        if (*r) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) kill_and_reap();
    // Makes a second shutdown() and the destructor do nothing.
    m_shut_down = true;
}

AgentController::AgentController()
    : m_run_id(std::make_shared<PoisonLock<std::optional<std::string>>>("Agent run lock failed")),
      m_change_list(std::make_shared<PoisonLock<std::vector<model::AgentWorkspaceChange>>>("Agent changes lock failed")) {}

#ifdef CORVANE_TEST_HOOKS
std::optional<std::string> AgentController::current_run_for_test() {
    auto guard = m_run_id->lock();
    if (!guard) return std::nullopt;
    return **guard;
}
#endif

Result<void> AgentController::start(const stdfs::path& resource_dir, EventSink events, const model::AgentWorkspaceCapture& capture,
                                    ai::ResolvedModelSettings resolved,
                                    const std::optional<std::string>& prompt, const std::string& run_id) {
    // Failures from here up to the stop() call leave the previous session running, because the new
    // child is spawned before the old one is let go.
    if (prompt && !prompt_is_valid(*prompt)) return Error("Agent instructions must be between 1 and 20,000 characters");
    if (!is_uuid(run_id)) return Error("Agent run identifier is invalid");
    stdfs::path executable = TRY(runtime_executable());
    struct stat st;
    if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return runtime_missing("The embedded Ostra Agent runtime is missing from this build");
    stdfs::path resources = resource_dir.empty() ? default_resource_dir() : resource_dir;
    stdfs::path script = resources / "agent-runtime" / "index.js";
    if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return runtime_missing("The bundled Ostra Agent JavaScript runtime is missing");
    stdfs::path home = TRY(storage::app_home());

    fs::Pipe in = TRY(fs::make_pipe());
    fs::Pipe out = TRY(fs::make_pipe());
    fs::Pipe err = TRY(fs::make_pipe());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned child inherits the calling thread's signal mask and any ignored signals. These
    // attributes give it an empty mask and default dispositions instead, whichever thread runs the
    // start.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env_strings;
    // An inherited CORVANE_HOME is left out, so that the value added below is the only one the
    // child finds. The 13 characters compared include the equals sign, which keeps a variable such
    // as CORVANE_HOME_X in the list.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "CORVANE_HOME=", 13) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("CORVANE_HOME=" + home.string());
    std::vector<char*> envp;
    // The pointers refer into env_strings, which must be complete by now: another push_back could
    // move its strings and leave earlier pointers dangling.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_text = executable.string();
    std::string script_text = script.string();
    char* argv[] = {exe_text.data(), script_text.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, exe_text.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends are the child's alone: the output pipes end when the child's copies close.
    (void)in.read.close();
    (void)out.write.close();
    (void)err.write.close();
    // posix_spawn returns the error number itself, so the message is made from that value and not
    // from errno.
    if (spawned != 0) {
        return Error(record_agent_failure(
            "AGENT_RUNTIME_START_FAILED: The embedded Corvane Agent runtime could not be started: " +
            fs::io_error_message(spawned)));
    }
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    auto diagnostics = std::make_shared<PoisonLock<std::string>>("Agent diagnostics lock failed");
    auto task_capture = std::make_shared<PoisonLock<model::AgentWorkspaceCapture>>("Agent workspace lock failed", capture);
    auto process = std::make_unique<AgentProcess>(pid, in.write.release(), diagnostics, task_capture);
    ChildHandle child = process->child();

    // The previous session goes before the new one is addressed.
    if (auto stopped = stop(); !stopped) return stopped;
    TRY(replace_changes({}));
    // Started before the start line is written: a child that fills its standard error pipe would
    // block and might stop reading its input. It also lets a failed write report what the child
    // said.
    std::thread(read_diagnostics, std::move(err.read), diagnostics).detach();

    Json command = Json::object();
    command["id"] = run_id;
    command["type"] = "start";
    command["workspaceRoot"] = capture.workspace.string();
    Json selected = Json::array();
    for (const auto& p : capture.selected_paths) selected.push_back(p);
    command["selectedPaths"] = selected;
    command["agentModelId"] = resolved.agent_model_id;
    // Copied now because resolved is moved into model_commands() below, while the identity is
    // stored only after the start line has been written.
    const std::string identity = resolved.identity;
    Json models = Json::array();
    for (const auto& m : model_commands(std::move(resolved))) models.push_back(to_json(m));
    command["models"] = std::move(models);
    if (prompt) command["prompt"] = *prompt;
    std::string line = serialise_and_wipe(command, "models");
    // The process is not in m_process yet, so it is killed here. The previous session was already
    // stopped and is not brought back.
    if (auto written = process->write_line(line); !written) {
        process->kill_and_reap();
        return Error(record_agent_failure(written.error_text()));
    }

    {
        // The run id is set before the event reader starts, since the reader is given both this
        // shared slot and its own run's id. Each of the three locks here is released before the
        // next is taken.
        auto run = TRY(m_run_id->lock());
        *run = run_id;
    }
    {
        auto slot_identity = TRY(m_model_identity.lock());
        *slot_identity = identity;
    }
    {
        auto slot = TRY(m_process.lock());
        *slot = std::move(process);
    }
    // Comes last, once the session's state is in place. The reader takes over the output
    // descriptor and shares the child handle, which stays valid even if the AgentProcess is
    // destroyed first.
    start_event_reader(std::move(events), child, out.read.release(), m_change_list, m_run_id, run_id, task_capture, diagnostics);
    return {};
}

Result<void> AgentController::send(std::string line) {
    // Held until the line is written, so lines from two threads cannot mix and detach() cannot
    // take the process away in mid-write. A stalled child can therefore keep other callers waiting
    // for about 10 seconds. The early returns below wipe the line themselves, as write_line() does
    // not see it.
    auto slot = TRY(m_process.lock());
    if (!*slot) {
        zero(line);
        return Error("Start Ostra Agent first");
    }
    AgentProcess& process = **slot;
    auto exited = process.has_exited();
    if (!exited) {
        zero(line);
        return exited.release_error();
    }
    // The exited process stays in its slot, so further sends report the same kind of error until
    // stop() or a new start() takes it out.
    if (*exited) {
        zero(line);
        std::string text = agent_process_exited(process.diagnostics());
        (void)persist_agent_failure(text);
        return Error(text);
    }
    auto written = process.write_line(line);
    if (!written) return Error(record_agent_failure(written.error_text()));
    return {};
}

Result<void> AgentController::follow_up(const std::string& prompt, ai::ResolvedModelSettings resolved) {
    if (!prompt_is_valid(prompt)) return Error("Agent instructions must be between 1 and 20,000 characters");
    std::optional<std::string> identity;
    {
        auto guard = TRY(m_model_identity.lock());
        // Copied out so that the lock is released before send() takes the process lock; holding
        // both would reverse the lock order that detach() follows.
        identity = *guard;
    }
    if (!identity) return Error("Start Ostra Agent first");
    // A follow-up carries only model ids and keys, not base URLs or model names. The child goes on
    // using those from its start line, so they must still belong to the same settings.
    if (*identity != resolved.identity) return Error("The AI models changed. Capture again to start a new Agent session.");
    Json command = Json::object();
    command["id"] = new_uuid_v4();
    command["type"] = "follow_up";
    command["prompt"] = prompt;
    Json credentials = Json::array();
    for (const auto& m : credential_commands(std::move(resolved))) credentials.push_back(to_json(m));
    command["credentials"] = std::move(credentials);
    return send(serialise_and_wipe(command, "credentials"));
}

Result<void> AgentController::abort() {
    Json command = Json::object();
    command["id"] = new_uuid_v4();
    command["type"] = "abort";
    return send(dump(command) + "\n");
}

Result<std::unique_ptr<AgentProcess>> AgentController::detach() {
    // All four locks are held together before anything is cleared. A lock that fails thus leaves
    // the session whole, and no other thread sees a run id without its process.
    auto run = TRY(m_run_id->lock());
    auto slot = TRY(m_process.lock());
    auto identity = TRY(m_model_identity.lock());
    auto changes = TRY(m_change_list->lock());
    *run = std::nullopt;
    *identity = std::nullopt;
    changes->clear();
    return std::move(*slot);
}

#ifdef CORVANE_TEST_HOOKS
Result<void> AgentController::attach_for_test(std::unique_ptr<AgentProcess> process) {
    auto slot = TRY(m_process.lock());
    *slot = std::move(process);
    return {};
}
#endif

Result<void> AgentController::stop() {
    auto process = TRY(detach());
    // detach() has released its locks by now, so the wait of up to about 3 seconds for the child
    // does not hold up changes() or another command.
    if (process) process->shutdown();
    return {};
}

Result<std::vector<model::AgentWorkspaceChange>> AgentController::changes() {
    auto guard = TRY(m_change_list->lock());
    return *guard;
}

Result<void> AgentController::replace_changes(std::vector<model::AgentWorkspaceChange> list) {
    auto guard = TRY(m_change_list->lock());
    *guard = std::move(list);
    return {};
}

Result<void> AgentController::replace_workspace(const model::AgentWorkspaceCapture& capture) {
    TaskCapture holder;
    {
        auto slot = TRY(m_process.lock());
        if (!*slot) return Error("Start Ostra Agent first");
        // The shared holder is copied so that the process lock can be released before the
        // capture's own lock is taken. The holder stays valid even if the session is stopped in
        // between; the new capture then goes to the old session's holder.
        holder = (*slot)->task_capture();
    }
    auto guard = TRY(holder->lock());
    *guard = capture;
    return {};
}

}  // namespace corvane::agent

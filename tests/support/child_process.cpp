/*
 * Runs a program with its standard streams on pipes, so a test can feed it, read its output within
 * a time limit, signal it and collect its exit status. No thread reads in the background: output
 * moves from the pipes into the buffers only while a caller is reading or waiting. Once the
 * process has been reaped its status is kept and its pid is no longer used, since the system may
 * give that number to another process. The display server wrapper at the end is built on the same
 * class and learns its display number from the program's first output line.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "lib/fs.h"

extern char** environ;

namespace corvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as an endless wait. The cast rounds down,
// so less than a millisecond left already counts as expired.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::vector<std::string> child_env(const ChildOptions& options) {
    std::vector<std::string> env;
    // A given environment replaces the inherited one entirely; set_env is then applied on top of
    // either.
    if (options.env) {
        env = *options.env;
    } else {
        for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    }
    for (const auto& entry : options.set_env) {
        // Entries must have the form NAME=value. Keeping the '=' in the prefix means that "PATH="
        // removes an old PATH but not PATHEXT.
        std::string prefix = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(entry);
    }
    return env;
}

// Reads what the descriptor has now; closes it at the end of its stream.
void drain(fs::UniqueFd& fd, std::string& into) {
    // The loop ends only when the pipe is empty or finished, so the descriptor must be
    // non-blocking, or the last read would hang. EAGAIN keeps it open for later; end of stream and
    // other errors close it, which callers see through valid().
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) (void)fd.close();
        return;
    }
}

}  // namespace

struct ChildProcess::Pipes {
    fs::UniqueFd in;
    fs::UniqueFd out;
    fs::UniqueFd err;
};

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : m_options(std::move(options)), m_pipes(std::make_unique<Pipes>()) {
    if (argv.empty()) throw std::invalid_argument("no program to start");
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Each end gets an owner at once, so a throw further down closes whatever was already opened.
    // With O_CLOEXEC the program keeps only the copies dup2 makes; if it inherited the writing end
    // of its own input, it would never see end of file.
    m_pipes->in = fs::UniqueFd(in[1]);
    fs::UniqueFd child_in(in[0]);
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_pipes->out = fs::UniqueFd(out[0]);
    fs::UniqueFd child_out(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_pipes->err = fs::UniqueFd(err[0]);
    fs::UniqueFd child_err(err[1]);
    fs::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.valid()) throw std::runtime_error("cannot open /dev/null");

    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> env = child_env(m_options);
    std::vector<char*> args, envp;
    // These pointers lead into the strings of argv and env, which must stay unchanged until the
    // exec.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // An unwanted stream goes to /dev/null and not to a pipe nobody reads, where the program would
    // block once the pipe was full.
    const int out_fd = m_options.keep_stdout ? child_out.get() : null.get();
    const int err_fd = m_options.keep_stderr ? child_err.get() : null.get();

    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        if (m_options.end_with_parent) ::prctl(PR_SET_PDEATHSIG, m_options.end_signal);
        // The test process may ignore SIGPIPE; the program gets the default back.
        ::signal(SIGPIPE, SIG_DFL);
        if (m_options.open_files) {
            struct rlimit limit;
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = *m_options.open_files;
            // A soft limit above the hard one is rejected, so the hard limit is raised with it:
            // asking for 4096 under a hard limit of 1024 sets both to 4096. Raising it needs
            // privilege, and without that the child ends with 126.
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) limit.rlim_max = limit.rlim_cur;
            // _exit skips the exit handlers and buffered output copied from the parent. 126 keeps
            // this failure apart from the 127 of a failed exec.
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        ::dup2(child_in.get(), 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // With the reading end closed, the read functions skip this stream instead of waiting on it.
    if (!m_options.keep_stdout) (void)m_pipes->out.close();
    if (!m_options.keep_stderr) (void)m_pipes->err.close();
    // Only the outputs become non-blocking, as drain requires; the input stays blocking, so write
    // waits while the pipe is full.
    for (fs::UniqueFd* fd : {&m_pipes->out, &m_pipes->err})
        if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
}

// End of input comes first, then the signal, then a wait without limit so no zombie remains.
// end_signal must therefore be one the program really ends on.
ChildProcess::~ChildProcess() {
    close_stdin();
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, m_options.end_signal);
        reap(0);
    }
}

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty() && m_pipes->in.valid()) {
        ssize_t n = ::write(m_pipes->in.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Reached for instance when the program has closed its input and SIGPIPE is ignored. Part
        // of the bytes may already have been delivered.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // After close_stdin the loop does not run, so this is false unless there was nothing to write.
    return bytes.empty();
}

bool ChildProcess::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    return write(text);
}

void ChildProcess::close_stdin() { (void)m_pipes->in.close(); }

// Waits for either stream but empties both, so a program that writes a lot to standard error does
// not stall while the test waits for standard output. It may return early with nothing read;
// callers loop against their own deadline.
void ChildProcess::read_outputs(std::chrono::milliseconds limit) {
    if (m_options.pump) {
        m_options.pump();
        // Short waits, so the pumped context is served again soon.
        limit = std::min(limit, std::chrono::milliseconds(2));
    }
    pollfd fds[2];
    nfds_t count = 0;
    for (fs::UniqueFd* fd : {&m_pipes->out, &m_pipes->err})
        if (fd->valid()) fds[count++] = pollfd{fd->get(), POLLIN, 0};
    if (::poll(count ? fds : nullptr, count, static_cast<int>(limit.count())) <= 0) return;
    if (m_pipes->out.valid()) drain(m_pipes->out, m_out_buffer);
    if (m_pipes->err.valid()) drain(m_pipes->err, m_err_text);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    // Fixed once, so output that arrives in pieces does not extend the total wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered lines come first, even with a zero timeout or after the program has ended. From
        // "a\nb" the caller gets "a", and "b" stays until its newline arrives.
        if (auto nl = m_out_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_out_buffer.substr(0, nl);
            m_out_buffer.erase(0, nl + 1);
            return line;
        }
        // Text without a final newline is not returned at the end of the stream, so an empty
        // result means either the end or a timeout.
        if (!m_pipes->out.valid()) return std::nullopt;
        auto left = left_until(deadline);
        if (left.count() == 0) return std::nullopt;
        read_outputs(left);
    }
}

// Returns everything collected since the start, without waiting for more and without clearing it.
std::string ChildProcess::stderr_text() {
    if (m_pipes->err.valid()) drain(m_pipes->err, m_err_text);
    return m_err_text;
}

bool ChildProcess::reap(int options) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(m_pid, &status, options);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG a running process gives 0, which lands here too and leaves the state untouched.
    if (got != m_pid) return false;
    m_exited = true;
    // Death by a signal is reported the way shells do: SIGKILL, number 9, becomes 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // m_exited is tested first because a process can be reaped only once; later calls return the
    // stored status.
    while (!m_exited && !reap(WNOHANG)) {
        auto left = left_until(deadline);
        // The process keeps running after a timeout, so the caller can wait again or kill it.
        if (left.count() == 0) return -1;
        // Both outputs closed: nothing wakes the poll, so it only paces the checks.
        read_outputs(std::min(left, std::chrono::milliseconds(10)));
    }
    // Picks up what was written between the last read and the exit.
    for (fs::UniqueFd* fd : {&m_pipes->out, &m_pipes->err})
        if (fd->valid()) drain(*fd, fd == &m_pipes->out ? m_out_buffer : m_err_text);
    return m_status;
}

void ChildProcess::signal(int number) {
    if (m_pid > 0 && !m_exited) ::kill(m_pid, number);
}

// Usually gives 137, but a process that had already ended by itself keeps its own status.
int ChildProcess::kill() {
    signal(SIGKILL);
    if (!m_exited) reap(0);
    return m_status;
}

namespace {

std::vector<std::string> xvfb_command(const std::vector<std::string>& args) {
    // The display's number is written to standard output; the server's messages go to standard error.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

// SIGTERM lets the server remove its lock file, so its display number is free again.
Xvfb::Xvfb(const std::vector<std::string>& args, bool end_with_parent)
    : m_process(xvfb_command(args),
                ChildOptions{.keep_stderr = false, .end_with_parent = end_with_parent, .end_signal = SIGTERM}) {
    // Also serves as the sign that the server is up. Standard output closes if the server dies, so
    // an early failure does not use up the whole 30 seconds.
    auto number = m_process.read_line(std::chrono::seconds(30));
    // Throwing here still destroys m_process, which ends a server that is running but silent.
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
    // A line of "99" becomes ":99", the form the DISPLAY variable takes.
    m_display = ":" + *number;
}

}  // namespace corvane::test

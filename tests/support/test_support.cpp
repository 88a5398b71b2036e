#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace corvane::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so a test that narrowed modes can still be cleaned.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(m_path, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

fs::path built_binary(const std::string& name) { return fs::path(CORVANE_BINARY_DIR) / name; }

Headless::Headless(std::vector<std::string> args, std::vector<std::string> env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::string binary = built_binary("corvane-headless").string();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(binary.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    ::fcntl(m_err, F_SETFL, O_NONBLOCK);
}

Headless::~Headless() {
    if (!m_exited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
    if (m_err >= 0) ::close(m_err);
}

void Headless::send_line(const std::string& line) { send_bytes(line + "\n"); }

void Headless::send_bytes(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(m_in, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to corvane-headless failed");
        }
        done += static_cast<size_t>(n);
    }
}

std::optional<std::string> Headless::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(m_out, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        m_buffer.append(buf, static_cast<size_t>(n));
    }
}

Json Headless::wait_answer(const Json& id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no answer from corvane-headless for id " + dump(id));
        auto line = read_line(left);
        if (!line) throw std::runtime_error("corvane-headless ended before answering id " + dump(id) + ": " + stderr_text());
        Json value = Json::parse(*line);
        if (value.contains("event")) {
            m_events.push_back(value);
            continue;
        }
        if (value.contains("id") && value["id"] == id) return value;
    }
}

Json Headless::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
    Json id = m_next_id++;
    Json request = Json::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = args;
    send_line(dump(request));
    return wait_answer(id, timeout);
}

Json Headless::harness(const std::string& op, Json fields, std::chrono::milliseconds timeout) {
    Json id = m_next_id++;
    Json request = Json::object();
    request["id"] = id;
    request["harness"] = op;
    for (auto& [k, v] : fields.items()) request[k] = v;
    send_line(dump(request));
    return wait_answer(id, timeout);
}

std::optional<Json> Headless::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    while (m_event_cursor < m_events.size()) {
        const Json& e = m_events[m_event_cursor++];
        if (e["event"] == name) return e;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        Json value = Json::parse(*line);
        if (!value.contains("event")) continue;
        m_events.push_back(value);
        m_event_cursor = m_events.size();
        if (value["event"] == name) return value;
    }
}

int Headless::finish(std::chrono::milliseconds timeout) {
    if (m_in >= 0) {
        ::close(m_in);
        m_in = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Keep draining output so the child never blocks on a full pipe.
        while (auto line = read_line(std::chrono::milliseconds(20))) {
            try {
                Json value = Json::parse(*line);
                if (value.contains("event")) m_events.push_back(value);
            } catch (...) {
            }
        }
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_exited = true;
            return -1;
        }
    }
}

std::string Headless::stderr_text() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(m_err, buf, sizeof buf);
        if (n <= 0) break;
        m_stderr.append(buf, static_cast<size_t>(n));
    }
    return m_stderr;
}

}  // namespace corvane::test

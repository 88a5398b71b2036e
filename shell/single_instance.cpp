#include "single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "lib/json.h"

namespace fs = std::filesystem;

namespace corvane::shell {

namespace {

constexpr size_t k_max_message = 1 << 20;

std::string system_text(int error_number) { return std::strerror(error_number); }

Error failure(const std::string& what, int error_number) { return Error(what + ": " + system_text(error_number)); }

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return Error("The instance socket path is too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until end of stream; false on error, timeout or an oversized message.
bool read_all(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > k_max_message) return false;
    }
}

Result<HandOffAnswer> hand_off(const fs::path& socket_path, const Launch& launch) {
    sockaddr_un address = TRY(socket_address(socket_path));
    // The first process may hold the lock but not listen yet: it binds right after locking.
    int last_error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.fd < 0) return failure("Cannot create the instance socket", errno);
        if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            last_error = errno;
            if (last_error != ECONNREFUSED && last_error != ENOENT && last_error != EAGAIN)
                return failure("Cannot reach the running Corvane", last_error);
            ::usleep(20000);
            continue;
        }
        if (!peer_is_us(fd.fd)) return Error("The running Corvane belongs to another user");
        set_timeouts(fd.fd, 10);
        Json message = Json::object();
        message["args"] = launch.args;
        message["cwd"] = launch.cwd;
        if (launch.request) message["request"] = *launch.request;
        if (!write_all(fd.fd, dump(message))) return failure("Cannot reach the running Corvane", errno);
        ::shutdown(fd.fd, SHUT_WR);
        std::string text;
        if (!read_all(fd.fd, text)) return Error("The running Corvane did not answer");
        try {
            Json answer = Json::parse(text);
            HandOffAnswer out;
            out.ok = answer.at("ok").get<bool>();
            if (!out.ok) out.text = answer.at("text").get<std::string>();
            return out;
        } catch (const std::exception&) {
            return Error("The running Corvane did not answer");
        }
    }
    return failure("Cannot reach the running Corvane", last_error);
}

}  // namespace

Result<fs::path> instance_dir(const char* runtime_dir) {
    fs::path dir = runtime_dir && *runtime_dir == '/' ? fs::path(runtime_dir) / "corvane"
                                                       : fs::path("/tmp") / ("corvane-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure("Cannot create " + dir.string(), errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return failure("Cannot inspect " + dir.string(), errno);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Error("The instance directory " + dir.string() + " is not a directory of this user");
    if ((st.st_mode & 07777) != 0700) {
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat again {};
        if (fd.fd < 0 || ::fstat(fd.fd, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev ||
            ::fchmod(fd.fd, 0700) != 0)
            return Error("The instance directory " + dir.string() + " cannot be made private");
    }
    return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire_or_hand_off(const fs::path& dir, const Launch& launch,
                                                                           HandOffAnswer* answer) {
    fs::path lock_path = dir / "instance.lock";
    fs::path socket_path = dir / "instance.sock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) return failure("Cannot open " + lock_path.string(), errno);
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return failure("Cannot lock " + lock_path.string(), errno);
        HandOffAnswer answered = TRY(hand_off(socket_path, launch));
        if (answer) *answer = std::move(answered);
        return std::unique_ptr<SingleInstance>();
    }
    // We hold the lock, so a socket left in the directory is from a process that has ended.
    ::unlink(socket_path.c_str());
    sockaddr_un address = TRY(socket_address(socket_path));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) return failure("Cannot create the instance socket", errno);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failure("Cannot bind " + socket_path.string(), errno);
    if (::listen(listener.fd, 8) != 0) return failure("Cannot listen on " + socket_path.string(), errno);
    return std::unique_ptr<SingleInstance>(new SingleInstance(lock.release(), listener.release()));
}

void SingleInstance::listen(Handler handler) {
    m_handler = std::move(handler);
    m_thread = std::thread([this] {
        while (!m_stopping.load()) {
            int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (m_stopping.load()) break;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    ::usleep(100000);
                    continue;
                }
                break;
            }
            serve(fd);
            ::close(fd);
        }
    });
}

void SingleInstance::serve(int fd) {
    if (!peer_is_us(fd)) return;
    set_timeouts(fd, 5);
    std::string text;
    if (!read_all(fd, text)) return;
    Launch launch;
    try {
        Json message = Json::parse(text);
        for (const auto& arg : message.at("args")) launch.args.push_back(arg.get<std::string>());
        launch.cwd = message.at("cwd").get<std::string>();
        if (auto it = message.find("request"); it != message.end()) launch.request = it->get<std::string>();
    } catch (const std::exception&) {
        return;
    }
    HandOffAnswer answered = m_handler(std::move(launch));
    Json answer = Json::object();
    answer["ok"] = answered.ok;
    if (!answered.ok) answer["text"] = answered.text;
    write_all(fd, dump(answer) + "\n");
}

SingleInstance::~SingleInstance() {
    m_stopping.store(true);
    ::shutdown(m_listen_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen_fd);
    ::close(m_lock_fd);
}

}  // namespace corvane::shell

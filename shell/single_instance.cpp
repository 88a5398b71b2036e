/*
 * Keeps one process per instance directory with a file lock, and passes later launches to the
 * lock's holder over a Unix socket. The process that gets the lock binds the socket and serves it
 * from one thread, a connection at a time. Any other connects, sends one JSON object, closes its
 * sending side and reads one JSON answer. End of stream marks the end of a message in both
 * directions, so no length is sent.
 */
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

#include "lib/fs.h"
#include "lib/json.h"

namespace stdfs = std::filesystem;

namespace corvane::shell {

namespace {

constexpr size_t k_max_message = 1 << 20;

std::string system_text(int error_number) { return std::strerror(error_number); }

Error failure(const std::string& what, int error_number) { return Error(what + ": " + system_text(error_number)); }

// The path must fit with its closing zero byte: with Linux's 108-byte sun_path, 107 bytes pass and
// 108 are refused.
Result<sockaddr_un> socket_address(const stdfs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) return Error("The instance socket path is too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// The limit applies to each single send or receive, not to the whole exchange.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Both ends ask this before any data is exchanged; the kernel supplies the user id, not the peer.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE.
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

// Reads until end of stream; an error, a timeout or an oversized message answers none.
std::optional<std::string> read_message(int fd) {
    auto text = fs::read_limited(fd, k_max_message, "The instance message is too large");
    if (!text) return std::nullopt;
    return text.release_value();
}

Result<HandOffAnswer> hand_off(const stdfs::path& socket_path, const Launch& launch) {
    sockaddr_un address = TRY(socket_address(socket_path));
    // The first process may hold the lock but not listen yet: it binds right after locking.
    int last_error = 0;
    // 100 tries with 20 ms pauses give the first process about two seconds. Only connecting is
    // retried: once connected, every path returns, so a launch is not sent twice.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return failure("Cannot create the instance socket", errno);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            last_error = errno;
            // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on
            // it yet.
            if (last_error != ECONNREFUSED && last_error != ENOENT && last_error != EAGAIN)
                return failure("Cannot reach the running Corvane", last_error);
            ::usleep(20000);
            continue;
        }
        if (!peer_is_us(fd.get())) return Error("The running Corvane belongs to another user");
        // The wait for the answer includes the time the other side's handler takes, so a handler
        // silent for 10 seconds counts as no answer.
        set_timeouts(fd.get(), 10);
        Json message = Json::object();
        message["args"] = launch.args;
        message["cwd"] = launch.cwd;
        if (launch.request) message["request"] = *launch.request;
        if (!write_all(fd.get(), dump(message))) return failure("Cannot reach the running Corvane", errno);
        ::shutdown(fd.get(), SHUT_WR);
        std::optional<std::string> text = read_message(fd.get());
        if (!text) return Error("The running Corvane did not answer");
        try {
            // A peer that closes without answering leaves an empty text, which fails to parse and
            // ends in the catch below.
            Json answer = Json::parse(*text);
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

// Closing the lock descriptor gives up the instance. Members are destroyed in reverse order, so
// the listener closes before the lock is released.
struct SingleInstance::Descriptors {
    fs::UniqueFd lock;
    fs::UniqueFd listener;
};

SingleInstance::SingleInstance(std::unique_ptr<Descriptors> descriptors) : m_descriptors(std::move(descriptors)) {}

// Only an absolute runtime directory is used; unset, empty or relative falls back to a name with
// the user id, such as /tmp/corvane-1000. An existing directory is accepted only after the checks
// below.
Result<stdfs::path> instance_dir(const char* runtime_dir) {
    stdfs::path dir = runtime_dir && *runtime_dir == '/' ? stdfs::path(runtime_dir) / "corvane"
                                                       : stdfs::path("/tmp") / ("corvane-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure("Cannot create " + dir.string(), errno);
    struct stat st {};
    // lstat shows a symlink itself rather than its target. Under /tmp another user could have
    // created the name first, hence the owner check.
    if (::lstat(dir.c_str(), &st) != 0) return failure("Cannot inspect " + dir.string(), errno);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Error("The instance directory " + dir.string() + " is not a directory of this user");
    if ((st.st_mode & 07777) != 0700) {
        // The name could point elsewhere by now, so the mode is changed through a descriptor, and
        // only if device and inode match the directory inspected above.
        fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat again {};
        if (!fd.valid() || ::fstat(fd.get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev ||
            ::fchmod(fd.get(), 0700) != 0)
            return Error("The instance directory " + dir.string() + " cannot be made private");
    }
    return dir;
}

// Has three outcomes: an error, an instance that owns the lock and socket, or a null pointer when
// the launch was handed over and `answer` holds the reply.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire_or_hand_off(const stdfs::path& dir, const Launch& launch,
                                                                           HandOffAnswer* answer) {
    stdfs::path lock_path = dir / "instance.lock";
    stdfs::path socket_path = dir / "instance.sock";
    // The lock file stays in place when the process ends: deleting it would let a newcomer lock a
    // fresh file while the old one is still locked. O_CLOEXEC keeps started programs from
    // inheriting the lock.
    fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return failure("Cannot open " + lock_path.string(), errno);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return failure("Cannot lock " + lock_path.string(), errno);
        HandOffAnswer answered = TRY(hand_off(socket_path, launch));
        if (answer) *answer = std::move(answered);
        return std::unique_ptr<SingleInstance>();
    }
    // We hold the lock, so a socket left in the directory is from a process that has ended.
    ::unlink(socket_path.c_str());
    sockaddr_un address = TRY(socket_address(socket_path));
    fs::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return failure("Cannot create the instance socket", errno);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failure("Cannot bind " + socket_path.string(), errno);
    // From here on launches can connect and wait in the backlog, even before listen() starts the
    // thread that accepts them.
    if (::listen(listener.get(), 8) != 0) return failure("Cannot listen on " + socket_path.string(), errno);
    auto descriptors = std::make_unique<Descriptors>(Descriptors{std::move(lock), std::move(listener)});
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(descriptors)));
}

// Call once. The handler is stored before the thread starts, as serve() reads it there without a
// mutex.
void SingleInstance::listen(Handler handler) {
    m_handler = std::move(handler);
    m_thread = std::thread([this] {
        while (!m_stopping.load()) {
            int fd = ::accept4(m_descriptors->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (m_stopping.load()) break;
                // The connection stays pending when descriptors or memory run out, so retrying
                // without a pause would spin.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    ::usleep(100000);
                    continue;
                }
                break;
            }
            fs::UniqueFd connection(fd);
            serve(connection.get());
        }
    });
}

// Each early return closes the connection unanswered, which the launching side reports as no
// answer. The handler sees only a fully parsed launch.
void SingleInstance::serve(int fd) {
    if (!peer_is_us(fd)) return;
    set_timeouts(fd, 5);
    std::optional<std::string> text = read_message(fd);
    if (!text) return;
    Launch launch;
    try {
        Json message = Json::parse(*text);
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
    // The result is ignored: the launch has been handled even if its sender is gone.
    write_all(fd, dump(answer) + "\n");
}

// The shutdown wakes the blocked accept4. The join then waits for a connection still being served,
// handler included, before the descriptors are destroyed.
SingleInstance::~SingleInstance() {
    m_stopping.store(true);
    ::shutdown(m_descriptors->listener.get(), SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace corvane::shell

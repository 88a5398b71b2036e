#pragma once
// Single instance: a lock file and a Unix socket in a private directory. The first process holds
// the lock and listens; a later launch hands it its arguments and working directory and ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/result.h"

namespace corvane::shell {

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    // A selection hand-over (`--send-selection` or paths): the request the launching process read
    // from the desktop at its start, for the running process to handle.
    std::optional<std::string> request = std::nullopt;
};

// What the running process answers a launch: refused with a text the launching process shows.
struct HandOffAnswer {
    bool ok = true;
    std::string text;
};

// The private directory: "<XDG_RUNTIME_DIR>/corvane", or "/tmp/corvane-<uid>" when the runtime
// directory is unset. Created with mode 0700; an existing one must be a directory owned by this
// user and not a link, and its mode is narrowed to 0700.
Result<std::filesystem::path> instance_dir(const char* runtime_dir);

class SingleInstance {
public:
    // Called on the listener thread for every later launch; its answer goes back to that launch.
    using Handler = std::function<HandOffAnswer(Launch)>;

    // Takes the lock in `dir`. Answers the guard of the first process, or nullptr when another
    // process holds the lock and has taken `launch` (its answer in *answer when given).
    static Result<std::unique_ptr<SingleInstance>> acquire_or_hand_off(const std::filesystem::path& dir,
                                                                       const Launch& launch,
                                                                       HandOffAnswer* answer = nullptr);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts listening for later launches.
    void listen(Handler handler);

private:
    struct Descriptors;  // the lock file and the listening socket, closed when dropped
    explicit SingleInstance(std::unique_ptr<Descriptors> descriptors);
    void serve(int fd);
    std::unique_ptr<Descriptors> m_descriptors;
    Handler m_handler;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
};

}  // namespace corvane::shell

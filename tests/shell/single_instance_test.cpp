/*
 * Checks how one process becomes the running instance and how later launches reach it.
 * instance_dir prepares a private directory, and acquire_or_hand_off works inside it with a lock
 * file and a socket. Its result has three outcomes: an error, an instance to hold on to, or a null
 * pointer when the launch was handed to the process already running. Handing over works only once
 * the holder has called listen, whose handler receives the Launch and returns the answer that the
 * later launch gets.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "single_instance.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::shell;

namespace {

// Uses lstat so that a symbolic link reports its own mode, not its target's. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits: a directory's 040700 becomes
// 0700. If lstat fails, the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Collects what the listen handler is given. Tests take the mutex before reading launches, since
// the handler may run on another thread.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Launch> launches;
    void add(Launch launch) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(launch));
        changed.notify_all();
    }
};

}  // namespace

TEST(InstanceDir, CreatedPrivateUnderTheRuntimeDirectory) {
    test::TempDir runtime;
    auto dir = instance_dir(runtime.path().c_str());
    ASSERT_TRUE(dir) << dir.error_text();
    EXPECT_EQ(*dir, runtime.path() / "corvane");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(InstanceDir, AnOpenDirectoryOfOursIsNarrowed) {
    test::TempDir runtime;
    // The mode is set by a separate chmod because the umask would cut it at creation: with 022,
    // 0777 would become 0755.
    fs::create_directory(runtime / "corvane");
    ::chmod((runtime / "corvane").c_str(), 0777);
    auto dir = instance_dir(runtime.path().c_str());
    ASSERT_TRUE(dir) << dir.error_text();
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(InstanceDir, LinksAndFilesAreRefused) {
    test::TempDir runtime;
    test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), runtime / "corvane");
    auto linked = instance_dir(runtime.path().c_str());
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error_text().find("is not a directory of this user"), std::string::npos) << linked.error_text();
    EXPECT_EQ(mode_of(elsewhere.path()), 0700u) << "the link's target must not be touched";

    test::TempDir other;
    test::write_file(other / "corvane", "not a directory");
    EXPECT_FALSE(instance_dir(other.path().c_str()));
}

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    test::TempDir runtime;
    auto dir = instance_dir(runtime.path().c_str());
    ASSERT_TRUE(dir);
    auto first = SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane"}, "/"});
    ASSERT_TRUE(first) << first.error_text();
    ASSERT_NE(first->get(), nullptr);
    Received received;
    (*first)->listen([&](Launch launch) {
        received.add(std::move(launch));
        return HandOffAnswer{};
    });

    for (const auto& url : {"corvane://auth/callback?code=1", "corvane-dev://x"}) {
        // Starts as a refusal, so ok can be true below only if the hand-off filled it in.
        HandOffAnswer answer{false, "not answered"};
        auto second = SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane", url}, "/home/someone"}, &answer);
        ASSERT_TRUE(second) << second.error_text();
        EXPECT_EQ(second->get(), nullptr) << "a later launch must not become the instance";
        EXPECT_TRUE(answer.ok);
    }
    // The hand-off answers only after the handler ran, so both launches are here.
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.launches.size(), 2u);
    EXPECT_EQ(received.launches[0].args, (std::vector<std::string>{"corvane", "corvane://auth/callback?code=1"}));
    EXPECT_EQ(received.launches[0].cwd, "/home/someone");
    EXPECT_EQ(received.launches[1].args[1], "corvane-dev://x");
    EXPECT_FALSE(received.launches[0].request);
}

TEST(SingleInstance, AHandOverCarriesItsRequestAndGetsTheAnswer) {
    test::TempDir runtime;
    auto dir = instance_dir(runtime.path().c_str());
    ASSERT_TRUE(dir);
    auto first = SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane"}, "/"});
    ASSERT_TRUE(first && *first);
    Received received;
    (*first)->listen([&](Launch launch) {
        // Must be worked out before the launch is moved into received. The search wants an empty
        // text value with no space after the colon: {"text":""} matches and is refused, while a
        // text of "words ✓" does not match and is accepted.
        bool refuse = launch.request && launch.request->find("\"text\":\"\"") != std::string::npos;
        received.add(std::move(launch));
        return refuse ? HandOffAnswer{false, "Select text, files, or a folder before using Corvane."} : HandOffAnswer{};
    });

    const std::string request = R"({"text":"words ✓","filePaths":[],"processId":3})";
    HandOffAnswer taken;
    ASSERT_TRUE(SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane", "--send-selection"}, "/w", request}, &taken));
    EXPECT_TRUE(taken.ok);
    HandOffAnswer refused;
    ASSERT_TRUE(SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane", "--send-selection"}, "/w", R"({"text":""})"},
                                                    &refused));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Select text, files, or a folder before using Corvane.");
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.launches.size(), 2u);
    // The request arrives unchanged, including its non-ASCII character.
    EXPECT_EQ(received.launches[0].request, request);
}

TEST(SingleInstance, TheNextProcessTakesOverALeftSocket) {
    test::TempDir runtime;
    auto dir = instance_dir(runtime.path().c_str());
    ASSERT_TRUE(dir);
    {
        // The inner scope destroys the first instance, which releases its lock before the next
        // attempt.
        auto first = SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane"}, "/"});
        ASSERT_TRUE(first && *first);
    }
    // The lock is free again; the socket file of the ended instance is still there.
    ASSERT_TRUE(fs::exists(*dir / "instance.sock"));
    auto next = SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane"}, "/"});
    ASSERT_TRUE(next) << next.error_text();
    // Not null means this launch became the instance rather than trying to hand off to the dead
    // socket.
    EXPECT_NE(next->get(), nullptr);
}

TEST(SingleInstance, AHolderThatNeverListensIsAnError) {
    test::TempDir runtime;
    auto dir = instance_dir(runtime.path().c_str());
    ASSERT_TRUE(dir);
    // Plays a running instance by holding the lock without ever creating a socket. An flock
    // belongs to the open file description, so a second open of the file conflicts with it even
    // within one process. The descriptor is closed only after the attempt, otherwise the launch
    // could take the lock and succeed.
    int fd = ::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto launch = SingleInstance::acquire_or_hand_off(*dir, Launch{{"corvane"}, "/"});
    ::close(fd);
    ASSERT_FALSE(launch);
    EXPECT_NE(launch.error_text().find("Cannot reach the running Corvane"), std::string::npos) << launch.error_text();
}

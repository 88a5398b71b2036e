// The agent failure log on a real directory, with the time passed in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

#include "agent/agent_log.h"
#include "storage/storage.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::agent;
namespace fs = std::filesystem;

namespace {

// 2026-01-02T03:04:05.678Z
const LogClock::time_point k_now = LogClock::time_point(std::chrono::milliseconds(1767323045678LL));

// Sets access and modification time alike, on a link itself rather than its target. For k_now the
// split gives 1767323045 seconds and 678000 microseconds.
void set_mtime(const fs::path& path, LogClock::time_point when) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = us / 1000000;
    times[0].tv_usec = times[1].tv_usec = us % 1000000;
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

uint64_t size_of(const fs::path& path) { return fs::file_size(path); }

// Each test gets a fresh fixture and so an empty home of its own. The logs directory does not
// exist until the test or the code under test makes it.
class AgentLogTest : public ::testing::Test {
protected:
    fs::path logs() const { return home.path() / "logs"; }
    fs::path current() const { return logs() / "agent.log"; }
    fs::path previous() const { return logs() / "agent.previous.log"; }
    test::TempDir home;
};

}  // namespace

TEST_F(AgentLogTest, FirstFailureCreatesAPrivateDirectoryAndOneLine) {
    ASSERT_TRUE(persist_agent_failure_at(home.path(), "runtime failed\nsecond line", k_now).ok());
    struct stat st;
    ASSERT_EQ(::stat(logs().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The line feed inside the message is kept as it is and one more ends the entry, so an entry
    // can span several lines of the file.
    EXPECT_EQ(test::read_file(current()), "[2026-01-02T03:04:05.678Z] runtime failed\nsecond line\n");
    ASSERT_TRUE(persist_agent_failure_at(home.path(), "again", k_now + std::chrono::milliseconds(5)).ok());
    EXPECT_EQ(test::read_file(current()),
              "[2026-01-02T03:04:05.678Z] runtime failed\nsecond line\n[2026-01-02T03:04:05.683Z] again\n");
}

// The message is 3,616 times a, one é and 16,383 times b: 20,000 characters in 20,001 bytes. The
// last 16,384 characters start at the é; a cut at 16,384 bytes would start at its second byte.
TEST_F(AgentLogTest, LongMessagesKeepTheirLastCharacters) {
    std::string message = std::string(20000 - 16384, 'a') + "é";  // the multi-byte character is kept whole
    message += std::string(16383, 'b');
    ASSERT_TRUE(persist_agent_failure_at(home.path(), message, k_now).ok());
    std::string expected = "[2026-01-02T03:04:05.678Z] é" + std::string(16383, 'b') + "\n";
    EXPECT_EQ(test::read_file(current()), expected);
}

TEST_F(AgentLogTest, RotatesAtTheSizeLimitAndReplacesThePreviousLog) {
    fs::create_directories(logs());
    test::write_file(previous(), "old previous\n");
    // The size is looked at before the write, not after it. At one byte under the limit "below" is
    // still appended, and its 33 bytes carry the file 32 past the limit, so the next write is the
    // one that rotates.
    test::write_file(current(), std::string(k_log_rotate_bytes - 1, 'x'));
    ASSERT_TRUE(persist_agent_failure_at(home.path(), "below", k_now).ok());
    EXPECT_EQ(test::read_file(previous()), "old previous\n");  // one byte short: no rotation yet
    EXPECT_GE(size_of(current()), k_log_rotate_bytes);

    ASSERT_TRUE(persist_agent_failure_at(home.path(), "fresh", k_now).ok());
    EXPECT_EQ(test::read_file(current()), "[2026-01-02T03:04:05.678Z] fresh\n");
    // The whole full log has moved here, which also shows that "old previous" was replaced and not
    // added to.
    EXPECT_EQ(size_of(previous()), k_log_rotate_bytes - 1 + std::string("[2026-01-02T03:04:05.678Z] below\n").size());
}

TEST_F(AgentLogTest, ExpiryBySizeAndAge) {
    struct Case {
        const char* label;
        uint64_t previous_size;
        // Counted back from k_now; a negative age puts the modification time in the future.
        long long age_seconds;
        bool previous_kept;
        bool current_kept;
    };
    // The two limits treat their edge differently: a previous log of exactly the largest size
    // stays, while a log of exactly the largest age goes. The size cases touch only the previous
    // log; age decides for both.
    const Case cases[] = {
        {"previous at its limit stays", k_previous_log_max_bytes, 10, true, true},
        {"previous over its limit goes", k_previous_log_max_bytes + 1, 10, false, true},
        {"one second short of seven days", 10, k_log_max_age_seconds - 1, true, true},
        {"exactly seven days", 10, k_log_max_age_seconds, false, false},
        {"modified in the future", 10, -3600, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from nothing keeps a file that one case left behind from deciding the next.
        fs::remove_all(logs());
        fs::create_directories(logs());
        test::write_file(previous(), std::string(c.previous_size, 'p'));
        test::write_file(current(), "current\n");
        // The times are set after both writes, since writing a file moves its modification time to
        // the present.
        set_mtime(previous(), k_now - std::chrono::seconds(c.age_seconds));
        set_mtime(current(), k_now - std::chrono::seconds(c.age_seconds));
        ASSERT_TRUE(cleanup_agent_logs_in(logs(), k_now).ok());
        EXPECT_EQ(fs::exists(previous()), c.previous_kept);
        EXPECT_EQ(fs::exists(current()), c.current_kept);
    }
}

TEST_F(AgentLogTest, ASymbolicLinkIsDeletedNotItsTarget) {
    fs::create_directories(logs());
    test::write_file(home / "target", "precious\n");
    fs::create_symlink(home / "target", current());
    ASSERT_TRUE(persist_agent_failure_at(home.path(), "line", k_now).ok());
    EXPECT_EQ(test::read_file(home / "target"), "precious\n");
    // is_symlink looks at the entry itself, so this proves the link was replaced by a file of its
    // own and not merely written around.
    EXPECT_FALSE(fs::is_symlink(current()));
    EXPECT_EQ(test::read_file(current()), "[2026-01-02T03:04:05.678Z] line\n");
}

TEST_F(AgentLogTest, CleanupWithoutADirectoryCreatesNothing) {
    ASSERT_TRUE(cleanup_agent_logs_in(logs(), k_now).ok());
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(AgentLogTest, FailuresAreTheSystemText) {
    // "logs" taken by a file: the directory cannot be made and nothing is written.
    test::write_file(logs(), "not a directory");
    auto result = persist_agent_failure_at(home.path(), "x", k_now);
    ASSERT_FALSE(result.ok());
    // Only the form of the message is checked, so the test does not depend on which error number
    // the system gives.
    EXPECT_NE(result.error_text().find("(os error "), std::string::npos) << result.error_text();
}

TEST_F(AgentLogTest, ClearingTheLogsAndAppendingDoNotInterleave) {
    // Writers on several threads and clearing at once: every line that survives is whole.
    std::vector<std::thread> threads;
    // Four writers make 200 entries against ten clearings. Results are ignored because timing
    // decides how many entries survive, possibly none, which is why the file's existence is tested
    // before it is read.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                (void)persist_agent_failure_at(home.path(), "thread " + std::to_string(t) + " line " + std::to_string(i), k_now);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) (void)storage::clear_logs(home.path());
    });
    for (auto& thread : threads) thread.join();
    if (fs::exists(current())) {
        std::string text = test::read_file(current());
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // Even the last entry must end in a line feed; a torn write would leave a tail without
            // one.
            ASSERT_NE(end, std::string::npos);
            std::string line = text.substr(start, end - start);
            EXPECT_EQ(line.rfind("[2026-01-02T03:04:05.678Z] thread ", 0), 0u) << line;
            start = end + 1;
        }
    }
}

TEST(AgentLogTimestamp, MillisecondsInUtc) {
    EXPECT_EQ(log_timestamp(k_now), "2026-01-02T03:04:05.678Z");
    // The epoch shows that zero milliseconds are still written as three digits.
    EXPECT_EQ(log_timestamp(LogClock::time_point(std::chrono::milliseconds(0))), "1970-01-01T00:00:00.000Z");
}

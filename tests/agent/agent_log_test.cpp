#include <gtest/gtest.h>

#include <regex>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include "agent/agent_log.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

struct HomeEnv {
    TempDir dir;
    HomeEnv() { ::setenv("CORVANE_HOME", dir.path().c_str(), 1); }
    ~HomeEnv() { ::unsetenv("CORVANE_HOME"); }
};

void set_age(const fs::path& p, std::chrono::system_clock::time_point now, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(now) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(AgentLog, FirstFailureCreatesPrivateDirectoryAndOneLine) {
    HomeEnv home;
    ASSERT_TRUE(agent::persist_agent_failure("runtime broke").ok());
    struct stat st;
    ASSERT_EQ(::stat((home.dir / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = read_file(home.dir / "logs" / "agent.log");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] runtime broke\n)"))) << text;
}

TEST(AgentLog, LongMessagesKeepTheirLastCharacters) {
    std::string message = "é" + std::string(16384, 'x');
    std::string line = agent::format_log_line(message, std::chrono::system_clock::time_point{});
    EXPECT_EQ(line, "[1970-01-01T00:00:00.000Z] " + std::string(16384, 'x') + "\n");
}

TEST(AgentLog, RotationExpiryAndSizeLimits) {
    TempDir dir;
    auto now = std::chrono::system_clock::now();
    write_file(dir / "agent.log", std::string(agent::k_rotate_bytes, 'a'));
    write_file(dir / "agent.previous.log", "old");
    ASSERT_TRUE(agent::cleanup_agent_logs_in(dir.path(), now).ok());
    EXPECT_FALSE(fs::exists(dir / "agent.log"));
    EXPECT_EQ(fs::file_size(dir / "agent.previous.log"), agent::k_rotate_bytes);

    write_file(dir / "agent.previous.log", std::string(agent::k_max_previous_bytes + 1, 'p'));
    ASSERT_TRUE(agent::cleanup_agent_logs_in(dir.path(), now).ok());
    EXPECT_FALSE(fs::exists(dir / "agent.previous.log"));
    write_file(dir / "agent.previous.log", std::string(agent::k_max_previous_bytes, 'p'));
    ASSERT_TRUE(agent::cleanup_agent_logs_in(dir.path(), now).ok());
    EXPECT_TRUE(fs::exists(dir / "agent.previous.log"));

    write_file(dir / "agent.log", "x");
    set_age(dir / "agent.log", now, agent::k_expiry_seconds - 1);
    ASSERT_TRUE(agent::cleanup_agent_logs_in(dir.path(), now).ok());
    EXPECT_TRUE(fs::exists(dir / "agent.log"));
    set_age(dir / "agent.log", now, agent::k_expiry_seconds);
    ASSERT_TRUE(agent::cleanup_agent_logs_in(dir.path(), now).ok());
    EXPECT_FALSE(fs::exists(dir / "agent.log"));

    write_file(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "agent.log");
    ASSERT_TRUE(agent::cleanup_agent_logs_in(dir.path(), now).ok());
    EXPECT_FALSE(fs::is_symlink(dir / "agent.log"));
    EXPECT_EQ(read_file(dir / "target"), "keep");
}

TEST(AgentLog, StartUpCleanupDoesNotCreateTheDirectory) {
    HomeEnv home;
    ASSERT_TRUE(agent::cleanup_agent_logs().ok());
    EXPECT_FALSE(fs::exists(home.dir / "logs"));
}

}  // namespace

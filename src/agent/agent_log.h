#pragma once
// The agent failure log: logs/agent.log in the home with one previous generation
// (agent.previous.log), rotated by size and expired by age. Appends and the clean-up run under
// storage::logs_mutex(), which clearing the logs takes too. Safe from any thread.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::agent {

using LogClock = std::chrono::system_clock;

inline constexpr size_t k_log_message_chars = 16384;
inline constexpr uint64_t k_log_rotate_bytes = 524288;
inline constexpr uint64_t k_previous_log_max_bytes = 590336;
inline constexpr long long k_log_max_age_seconds = 604800;

// Resolves the home, makes the private logs directory, cleans up and appends one line.
Result<void> persist_agent_failure(std::string_view message);
// The same for a given home and time (tests inject the clock here).
Result<void> persist_agent_failure_at(const std::filesystem::path& home, std::string_view message,
                                      LogClock::time_point now);
// Logs the message, ignoring a failure of the log, and hands the message back.
std::string record_agent_failure(std::string message);

// Start-up: expires and rotates the logs of the home without creating the directory.
Result<void> cleanup_agent_logs();
Result<void> cleanup_agent_logs_in(const std::filesystem::path& directory, LogClock::time_point now);

// "2026-01-02T03:04:05.678Z"
std::string log_timestamp(LogClock::time_point time);

}  // namespace corvane::agent

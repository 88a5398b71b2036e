#pragma once
// The agent failure log: logs/agent.log with one previous generation, rotated by size and expired
// after a week. Appends, the clean-up and clearing the logs share one lock (storage::logs_lock),
// so lines stay whole. Safe from any thread.
#include <chrono>
#include <filesystem>
#include <string>

#include "lib/result.h"

namespace corvane::agent {

inline constexpr uint64_t k_rotate_bytes = 524288;
inline constexpr uint64_t k_max_previous_bytes = 590336;
inline constexpr int64_t k_expiry_seconds = 604800;
inline constexpr size_t k_max_message_chars = 16384;

// Resolves the home, ensures logs/, cleans up and appends one line.
Result<void> persist_agent_failure(const std::string& message);
// persist_agent_failure with its outcome ignored; answers the message.
std::string record_agent_failure(const std::string& message);
// The start-up clean-up; never creates logs/.
Result<void> cleanup_agent_logs();
Result<void> cleanup_agent_logs_in(const std::filesystem::path& directory, std::chrono::system_clock::time_point now);

// "[2026-01-02T03:04:05.678Z] message\n" with the message cut to its last 16,384 characters.
std::string format_log_line(const std::string& message, std::chrono::system_clock::time_point now);

}  // namespace corvane::agent

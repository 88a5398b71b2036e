#pragma once
// Reading a command's arguments, and the reason texts for a value of the wrong type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace corvane {

// Reads arguments by key with the dispatcher's texts. Each read fails with
// "invalid args `{key}` for command `{command}`: {reason}". The payload may carry keys and tokens:
// every text in it is wiped when the Args is dropped.
class Args {
public:
    Args(std::string command, Json payload) : m_command(std::move(command)), m_payload(std::move(payload)) {}
    Args(const Args&) = default;
    Args& operator=(const Args&) = default;
    ~Args();

    Result<std::string> text(const std::string& key) const;
    // The same text without a copy, valid as long as these arguments.
    Result<std::string_view> text_view(const std::string& key) const;
    Result<std::optional<std::string>> optional_text(const std::string& key) const;
    Result<uint64_t> u64(const std::string& key) const;
    Result<bool> boolean(const std::string& key) const;
    Result<std::vector<std::string>> text_list(const std::string& key) const;
    Result<std::optional<std::vector<std::string>>> optional_text_list(const std::string& key) const;
    // The raw value of a required key, for records that the owning area reads and checks.
    Result<Json> value(const std::string& key) const;
    Result<std::optional<Json>> optional_value(const std::string& key) const;

    // Builds the outer error text around a reason, for records read by their owners.
    Error invalid(const std::string& key, const std::string& reason) const;
    const std::string& command() const { return m_command; }

private:
    const Json* find(const std::string& key) const;
    Result<const Json*> required(const std::string& key) const;
    std::string m_command;
    Json m_payload;
};

// The reason for a value of the wrong type, e.g. "invalid type: string \"x\", expected u64".
std::string type_error(const Json& value, const std::string& expected);

}  // namespace corvane

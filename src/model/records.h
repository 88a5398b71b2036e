/*
 * Defines the plain value types that carry captures, file changes, diff pieces, apply and undo
 * outcomes and image previews, together with the declarations that turn the outward ones into
 * JSON. The records own their strings and lists, so a copy does not depend on its source. A
 * workspace change is the shared building block: apply results, undo results and applied
 * operations each hold a list of them.
 */
#pragma once
// Records shared across the core. Serialised records keep the declared key order and presence
// rules; memory-only records are never serialised.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"

namespace corvane::model {

struct CaptureResult {
    uint64_t capture_id = 0;
    std::string capture_kind;  // "selection" or "files"
    std::string display_name;
    uint64_t byte_length = 0;
    std::vector<std::string> selected_paths;
    std::vector<std::string> file_paths;
    // Left out of the JSON when unset, as are the two path lists above when empty.
    std::optional<std::string> primary_content_kind;
    std::optional<std::string> primary_path;
    // Compares member by member, so a new field takes part without further work; lists are equal
    // only with the same elements in the same order.
    bool operator==(const CaptureResult&) const = default;
};

struct AgentWorkspaceChange {
    std::string path;
    std::string kind;          // "created", "modified", "deleted"
    std::string content_kind;  // "text", "image", "binary"
    // The hashes and texts are optional separately, and each unset one is serialised as null. An
    // empty text is a value of its own: "" and null mean different things to a reader.
    std::optional<std::string> original_hash;
    std::optional<std::string> proposed_hash;
    std::optional<std::string> original_text;
    std::optional<std::string> proposed_text;
    uint64_t byte_length = 0;
    bool operator==(const AgentWorkspaceChange&) const = default;
};

struct DiffSpan {
    std::string kind;  // "equal", "delete", "insert"
    std::string text;
    bool operator==(const DiffSpan&) const = default;
};

// A new enumerator needs its own case in `to_string`; without one it would be serialised as
// "Captured".
enum class SessionStatus { Captured, Generating, ReviewReady, Applying, Applied, ClipboardOnly, Undone };
const char* to_string(SessionStatus status);

struct AgentApplyResult {
    // A default-constructed result already reads as applied, so code reporting any other outcome
    // must set this.
    SessionStatus status = SessionStatus::Applied;
    std::string message;
    bool undo_available = false;
    std::vector<std::string> applied_paths;
    std::vector<AgentWorkspaceChange> remaining_changes;
    // Serialised as null when unset, not left out.
    std::optional<std::string> undo_group_id;
};

struct AgentUndoResult {
    std::string message;
    std::vector<std::string> undone_paths;
    std::vector<AgentWorkspaceChange> remaining_changes;
};

struct ImagePreview {
    std::string path;
    std::string mime_type;
    std::string data_url;
    uint64_t byte_length = 0;
};

struct ImageVersionPreview {
    std::string id;
    std::string path;
    std::string mime_type;
    std::string data_url;
    uint64_t byte_length = 0;
};

// --- memory-only records ---

struct AgentOriginalFile {
    std::string path;
    std::filesystem::path source;
    std::filesystem::path baseline;
    std::string hash;
    uint64_t size = 0;
    uint32_t mode = 0;
    bool read_only = false;
    bool operator==(const AgentOriginalFile&) const = default;
};

// Compared as a whole through the defaulted operator, so a difference in the title or the
// clipboard sequence alone makes two contexts unequal, and with them the apply targets that hold
// them.
struct SourceContext {
    std::string application_id;
    std::string window_title;
    int64_t window_handle = 0;
    int64_t clipboard_sequence = 0;
    int32_t process_id = 0;
    bool operator==(const SourceContext&) const = default;
};

struct AgentApplyTarget {
    std::string text;
    SourceContext source;
    bool operator==(const AgentApplyTarget&) const = default;
};

struct AgentWorkspaceCapture {
    std::filesystem::path root;
    std::filesystem::path workspace;
    std::vector<std::string> selected_paths;
    std::vector<std::string> selected_directories;
    std::vector<AgentOriginalFile> files;
    // Two captures without a target compare equal here; one with a target never equals one
    // without.
    std::optional<AgentApplyTarget> apply_target;
    bool operator==(const AgentWorkspaceCapture&) const = default;
};

// Holds full copies of its changes, including any original and proposed texts, so its memory use
// grows with the size of those texts.
struct AppliedOperation {
    std::string undo_group_id;
    std::filesystem::path workspace;
    std::vector<AgentWorkspaceChange> changes;
};

// Serialisation in declared key order.
Json to_json(const CaptureResult& value);
Json to_json(const AgentWorkspaceChange& value);
Json to_json(const DiffSpan& value);
Json to_json(const AgentApplyResult& value);
Json to_json(const AgentUndoResult& value);
Json to_json(const ImagePreview& value);
Json to_json(const ImageVersionPreview& value);
// The list overloads give [] for an empty list and keep the order of the elements.
Json to_json(const std::vector<AgentWorkspaceChange>& values);
Json to_json(const std::vector<DiffSpan>& values);
// A change as a free JSON value: keys sorted (used inside the agent's changes event).
FreeJson to_free_json(const AgentWorkspaceChange& value);

}  // namespace corvane::model

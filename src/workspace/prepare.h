#pragma once
// Turning a reviewed selection of changes into a verified plan for Apply, and the same proof for
// a copied-text task. Nothing here changes the disk; every check runs again at Apply time because
// the user or another program may have changed files since review.
// Plain blocking functions; callers hold the application-state locks their commands name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace {

inline constexpr size_t k_max_apply_changes = 2000;
inline constexpr uint64_t k_max_apply_bytes = 1073741824ull;  // 1 GiB
inline constexpr size_t k_max_selection_bytes = 131072;        // 128 KiB

// An original proved unchanged at Apply time.
struct OriginalSnapshot {
    std::filesystem::path source;  // the user's file
    std::string bytes;             // the baseline copy, proved to hash to `hash`: what an undo restores
    std::string hash;              // capture-time content hash
    uint32_t mode = 0;
    bool read_only = false;
};

// One verified operation of an Apply.
struct PreparedAgentChange {
    struct Write {
        OriginalSnapshot original;
        std::string bytes;  // the reviewed new content
    };
    struct Create {
        std::filesystem::path target;  // the source root joined with the relative path
        std::string bytes;
    };
    struct Delete {
        OriginalSnapshot original;
    };
    struct CreateDirectory {
        std::filesystem::path path;
    };
    std::variant<Write, Create, Delete, CreateDirectory> operation;
};

// The plan: every missing directory once, parents before children, then one record per change
// in the order given.
Result<std::vector<PreparedAgentChange>> prepare_changes(const model::AgentWorkspaceCapture& capture,
                                                         const std::vector<model::AgentWorkspaceChange>& changes);

// The original proved unchanged, with its baseline copy read from the task's baseline.
Result<OriginalSnapshot> original_snapshot(const model::AgentWorkspaceCapture& capture,
                                           const model::AgentOriginalFile& original);

// The edited text of a copied-text task's selection.txt, proved to be what was reviewed.
Result<std::string> selection_candidate(const model::AgentWorkspaceCapture& capture,
                                        const std::vector<model::AgentWorkspaceChange>& changes);

}  // namespace corvane::workspace

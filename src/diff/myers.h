#pragma once
// Myers' difference algorithm over sequences of token ids, in linear space, with a bound on the
// work of one comparison. Pure; safe from any thread.
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::diff {

// Diagonals one comparison may explore before it gives up on the region it is working on. A
// shortest script for inputs of the page's size limit (1 MiB a side) with a few edits explores far
// fewer; two unrelated large texts would explore about 10^11 and freeze the main thread.
inline constexpr uint64_t k_comparison_work_bound = 100'000'000;

// Which tokens of each side are not part of the common subsequence. Walking both sides in order
// and taking deleted tokens before inserted ones between two common tokens gives the script.
struct TokenDiff {
    std::vector<bool> deleted;   // per token of the old side
    std::vector<bool> inserted;  // per token of the new side
    // Tokens of regions that were given up on when the work bound was reached; such a region is
    // all of its old tokens deleted and all of its new ones inserted.
    std::vector<bool> lumped_old;
    std::vector<bool> lumped_new;
    bool bound_reached = false;
    uint64_t work = 0;  // diagonals explored
};

// Compares two token sequences. Without reaching `work_bound` the common subsequence is a
// longest one, so the script is a shortest one.
TokenDiff compare_tokens(std::span<const uint32_t> old_tokens, std::span<const uint32_t> new_tokens,
                         uint64_t work_bound = k_comparison_work_bound);

}  // namespace corvane::diff

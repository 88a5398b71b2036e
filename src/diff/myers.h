#pragma once
// Myers' difference algorithm over sequences of token ids, in linear space, with a bound on the
// work of one comparison and a cheaper pass for what is left past it. Pure; safe from any thread.
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::diff {

// Diagonals one comparison may explore before it gives up on the region it is working on. A
// shortest script for inputs of the page's size limit (1 MiB a side) with a few edits explores far
// fewer; two unrelated large texts would explore about 10^11 and freeze the main thread.
inline constexpr uint64_t k_comparison_work_bound = 100'000'000;
// Past the bound, the cheaper pass may spend this much per token even when the bound is lower:
// enough for windows of a few hundred tokens where the sides share most of them.
inline constexpr uint64_t k_least_work_per_token = 64;

// Which tokens of each side are not part of the common subsequence. Walking both sides in order
// and taking deleted tokens before inserted ones between two common tokens gives the script.
struct TokenDiff {
    std::vector<bool> deleted;   // per token of the old side
    std::vector<bool> inserted;  // per token of the new side
    bool bound_reached = false;
    uint64_t work = 0;  // diagonals explored, the cheaper pass included
};

// Compares two token sequences. Without reaching `work_bound` the common subsequence is a
// longest one, so the script is a shortest one. The regions left when the bound is reached are
// compared by a cheaper pass that spends at most about `work_bound` more, or
// `k_least_work_per_token` per token when that is more: it anchors on tokens
// that occur once on each side and compares what lies between anchors, or small windows sliding
// along both sides, exactly. Its common subsequence is not always a longest one, but long
// unrelated texts still keep most of the tokens they could share.
TokenDiff compare_tokens(std::span<const uint32_t> old_tokens, std::span<const uint32_t> new_tokens,
                         uint64_t work_bound = k_comparison_work_bound);

}  // namespace corvane::diff

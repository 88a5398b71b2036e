#pragma once
// The word diff of a change: consecutive spans that rebuild both texts. Pure; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace corvane::diff {

// What one word diff cost (for tests and the benchmark).
struct DiffStats {
    uint64_t line_work = 0;  // diagonals explored by the line comparison
    uint64_t word_work = 0;  // diagonals explored by all word comparisons together
    bool bound_reached = false;
};

// Lines end after "\n", after "\r\n" (kept together) or after a lone "\r"; the last line may have
// no terminator.
std::vector<std::string_view> split_lines(std::string_view text);
// Maximal runs of Unicode white space and maximal runs of everything else. UTF-8 is decoded so
// that a character is never split; bytes that are not UTF-8 count as non-space characters.
std::vector<std::string_view> split_words(std::string_view text);

// Lines are compared first; each block of deleted lines that is directly followed by inserted
// lines is then compared word by word. Joining the "equal" and "delete" texts gives `original`,
// joining the "equal" and "insert" texts gives `proposed`. Large diffs compare their blocks on up
// to four threads of their own; the spans are those of comparing them in order.
std::vector<model::DiffSpan> word_diff(std::string_view original, std::string_view proposed,
                                       DiffStats* stats = nullptr);

// The spans' compact JSON text, byte for byte dump(model::to_json(spans)), written straight into
// one string: a large change answers hundreds of thousands of spans.
std::string spans_json(const std::vector<model::DiffSpan>& spans);

// spans_json(word_diff(original, proposed)), written from the spans' views into the inputs
// without copying each span's text first.
std::string word_diff_json(std::string_view original, std::string_view proposed);

}  // namespace corvane::diff

#include "diff/word_diff.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "diff/myers.h"
#include "lib/json_text.h"
#include "lib/utf8.h"

namespace corvane::diff {

namespace {

// Gives each distinct token one id, shared by both sides.
class Interner {
public:
    explicit Interner(size_t expected = 0) { m_ids.reserve(expected); }
    uint32_t id(std::string_view token) {
        auto [it, added] = m_ids.try_emplace(token, static_cast<uint32_t>(m_ids.size()));
        return it->second;
    }
    std::vector<uint32_t> ids(const std::vector<std::string_view>& tokens) {
        std::vector<uint32_t> out;
        out.reserve(tokens.size());
        for (auto t : tokens) out.push_back(id(t));
        return out;
    }

private:
    std::unordered_map<std::string_view, uint32_t> m_ids;
};

// The text that a run of tokens covers; the tokens are consecutive pieces of one text.
std::string_view joined(const std::vector<std::string_view>& tokens, size_t begin, size_t end) {
    if (begin == end) return {};
    const char* first = tokens[begin].data();
    const char* last = tokens[end - 1].data() + tokens[end - 1].size();
    return std::string_view(first, static_cast<size_t>(last - first));
}

const char* const k_equal = "equal";
const char* const k_delete = "delete";
const char* const k_insert = "insert";

// Spans are collected as views into the inputs and copied out once, at their final count.
struct Piece {
    const char* kind;
    std::string_view text;
};
using Pieces = std::vector<Piece>;

std::string_view kind_text(const char* kind) {
    using namespace std::string_view_literals;
    return kind == k_equal ? "equal"sv : kind == k_delete ? "delete"sv : "insert"sv;
}

// `interner` is shared by all blocks of one diff, so that words seen before keep their ids and
// the table is not built again for every block. `push(kind, text)` takes each span in order.
template <class Push>
void diff_words(std::string_view old_text, std::string_view new_text, uint64_t bound, Interner& interner,
                Push& push, DiffStats& stats) {
    const auto old_words = split_words(old_text);
    const auto new_words = split_words(new_text);
    const auto a = interner.ids(old_words);
    const auto b = interner.ids(new_words);
    const TokenDiff d = compare_tokens(a, b, bound);
    stats.word_work += d.work;
    stats.bound_reached = stats.bound_reached || d.bound_reached;

    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if ((i < a.size() && d.deleted[i]) || (j < b.size() && d.inserted[j])) {
            for (; i < a.size() && d.deleted[i]; ++i) push(k_delete, old_words[i]);
            for (; j < b.size() && d.inserted[j]; ++j) push(k_insert, new_words[j]);
        } else {
            push(k_equal, old_words[i]);
            ++i;
            ++j;
        }
    }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        } else if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    bool start_space = false;
    for (size_t pos = 0; pos < text.size();) {
        const auto [code, length] = utf8::decode(text, pos);
        const bool space = utf8::is_white_space(code);
        if (pos == 0) {
            start_space = space;
        } else if (space != start_space) {
            words.push_back(text.substr(start, pos - start));
            start = pos;
            start_space = space;
        }
        pos += length;
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

namespace {

// A block of deleted lines directly followed by inserted lines, compared word by word.
struct Block {
    std::string_view old_text;
    std::string_view new_text;
    uint64_t floor() const { return 8 * static_cast<uint64_t>(old_text.size() + new_text.size()); }
};

struct BlockResult {
    Pieces spans;
    DiffStats stats;
};

// Blocks of this many bytes in all are compared on several threads.
constexpr size_t k_parallel_bytes = 256 * 1024;
constexpr unsigned k_max_threads = 4;

// Compares every block with the whole bound, on a few threads, each with its own word table (only
// the equality of ids matters). When no block gives up and all of them together spend no more
// than one bound, each comparison ran exactly as it runs in order with the shared allowance, so
// the spans are the same; otherwise answers false and the caller compares in order.
bool compare_blocks_in_parallel(const std::vector<Block>& blocks, std::vector<BlockResult>& results) {
    results.assign(blocks.size(), BlockResult{});
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        try {
            Interner word_ids;
            for (size_t k = next++; k < blocks.size() && !failed.load(); k = next++) {
                BlockResult& result = results[k];
                auto push = [&](const char* kind, std::string_view text) { result.spans.push_back(Piece{kind, text}); };
                const uint64_t bound = std::max(k_comparison_work_bound, blocks[k].floor());
                diff_words(blocks[k].old_text, blocks[k].new_text, bound, word_ids, push, result.stats);
                if (result.stats.bound_reached) failed.store(true);
            }
        } catch (...) {
            failed.store(true);
        }
    };
    const unsigned threads = std::min<unsigned>(k_max_threads, std::thread::hardware_concurrency());
    std::vector<std::thread> helpers;
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers; this thread still takes its share.
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (failed.load()) return false;
    uint64_t spent = 0;
    for (const auto& result : results) spent += result.stats.word_work;
    return spent <= k_comparison_work_bound;
}

// Hands each span, as a view into the inputs, to `push(kind, text)` in order.
template <class Push>
void diff_spans(std::string_view original, std::string_view proposed, DiffStats* stats, Push&& push) {
    DiffStats local;
    DiffStats& s = stats ? *stats : local;
    s = DiffStats{};

    const auto old_lines = split_lines(original);
    const auto new_lines = split_lines(proposed);
    Interner interner(old_lines.size() + new_lines.size());
    const auto a = interner.ids(old_lines);
    const auto b = interner.ids(new_lines);
    const TokenDiff d = compare_tokens(a, b);
    s.line_work = d.work;
    s.bound_reached = d.bound_reached;

    // The line spans in order, with each block of changed lines as a placeholder.
    constexpr size_t k_no_block = static_cast<size_t>(-1);
    struct Item {
        const char* kind;
        std::string_view text;
        size_t block;
    };
    std::vector<Item> items;
    std::vector<Block> blocks;
    size_t block_bytes = 0;
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && d.deleted[i]) {
            const size_t i0 = i, j0 = j;
            while (i < a.size() && d.deleted[i]) ++i;
            while (j < b.size() && d.inserted[j]) ++j;
            const std::string_view old_block = joined(old_lines, i0, i);
            if (j0 == j) {
                items.push_back(Item{k_delete, old_block, k_no_block});
                continue;
            }
            const std::string_view new_block = joined(new_lines, j0, j);
            items.push_back(Item{nullptr, {}, blocks.size()});
            blocks.push_back(Block{old_block, new_block});
            block_bytes += old_block.size() + new_block.size();
        } else if (j < b.size() && d.inserted[j]) {
            items.push_back(Item{k_insert, new_lines[j], k_no_block});
            ++j;
        } else {
            items.push_back(Item{k_equal, old_lines[i], k_no_block});
            ++i;
            ++j;
        }
    }

    std::vector<BlockResult> results;
    if (block_bytes >= k_parallel_bytes && blocks.size() > 1 && compare_blocks_in_parallel(blocks, results)) {
        for (const Item& item : items) {
            if (item.block == k_no_block) {
                push(item.kind, item.text);
                continue;
            }
            for (const Piece& piece : results[item.block].spans) push(piece.kind, piece.text);
            s.word_work += results[item.block].stats.word_work;
        }
        return;
    }

    // Word comparisons share one allowance of the bound, so that many large blocks cannot add up
    // to a freeze; each still gets work in proportion to its size.
    uint64_t allowance = k_comparison_work_bound;
    Interner word_ids;
    for (const Item& item : items) {
        if (item.block == k_no_block) {
            push(item.kind, item.text);
            continue;
        }
        const Block& block = blocks[item.block];
        const uint64_t before = s.word_work;
        diff_words(block.old_text, block.new_text, std::max(allowance, block.floor()), word_ids, push, s);
        const uint64_t spent = s.word_work - before;
        allowance = spent >= allowance ? 0 : allowance - spent;
    }
}

// Appends one span object; `valid` says the text is known to be UTF-8.
void append_span(std::string& out, std::string_view kind, std::string_view text, bool valid) {
    out += "{\"kind\":";
    append_json_string(out, kind);
    out += ",\"text\":";
    // Spans of two UTF-8 texts are UTF-8; anything else takes dump()'s replacement.
    if (valid || utf8::is_valid(text))
        append_json_string(out, text);
    else
        out += dump(Json(std::string(text)));
    out += '}';
}

}  // namespace

std::vector<model::DiffSpan> word_diff(std::string_view original, std::string_view proposed, DiffStats* stats) {
    // Collected as views first, so that the spans are built once at their final count.
    Pieces spans;
    diff_spans(original, proposed, stats, [&](const char* kind, std::string_view text) {
        spans.push_back(Piece{kind, text});
    });
    std::vector<model::DiffSpan> out(spans.size());
    for (size_t k = 0; k < spans.size(); ++k) {
        out[k].kind.assign(kind_text(spans[k].kind));
        out[k].text.assign(spans[k].text);
    }
    return out;
}

std::string word_diff_json(std::string_view original, std::string_view proposed) {
    // Every span is a whole token or a run of whole tokens, so spans of valid inputs are valid.
    const bool valid = utf8::is_valid(original) && utf8::is_valid(proposed);
    // Written as the spans come. Eight times the inputs is reserved at once: prose with every word
    // in a span of its own comes to about five, two unrelated texts to under eight; pages never
    // written to cost nothing, and a larger answer grows as usual.
    std::string out;
    out.reserve(8 * (original.size() + proposed.size()) + 64);
    out += '[';
    diff_spans(original, proposed, nullptr, [&](const char* kind, std::string_view text) {
        if (out.size() > 1) out += ',';
        append_span(out, kind_text(kind), text, valid);
    });
    out += ']';
    return out;
}

std::string spans_json(const std::vector<model::DiffSpan>& spans) {
    size_t size = 2;
    for (const auto& span : spans) size += span.kind.size() + span.text.size() + 26;
    std::string out;
    out.reserve(size + size / 16);
    out += '[';
    for (const auto& span : spans) {
        if (out.size() > 1) out += ',';
        append_span(out, span.kind, span.text, false);
    }
    out += ']';
    return out;
}

}  // namespace corvane::diff

/*
 * Builds the text pairs the word diff is timed on. Prose is drawn as a list of words, edited as a
 * list and only then rendered, so an edit falls on whole words and each side is wrapped anew. The
 * generators share one random engine passed by reference, so adding, removing or moving a draw
 * also changes the cases after it. The vocabulary keeps its twenty common words in front, and the
 * pickers rely on that position.
 */
#pragma once
// Inputs of the word-diff benchmark, generated from fixed seeds so that a test can check them too.
// Every side is at most 1 MiB, the most a change record carries.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace corvane::bench {

struct DiffCase {
    std::string name;
    std::string original;
    std::string proposed;
    bool realistic = true;  // an edit a user would review, as opposed to a worst case
};

// The common words take places 0 to 19, and random words of 2 to 11 letters follow until `count`
// is reached. Repeats are not filtered, so a random word may equal a common one.
inline std::vector<std::string> vocabulary(std::mt19937_64& rng, size_t count) {
    static const char* const common[] = {"the", "a", "of", "and", "to", "in", "is", "that", "it", "was",
                                         "for", "on", "with", "as", "by", "this", "be", "at", "from", "or"};
    std::vector<std::string> words(std::begin(common), std::end(common));
    std::uniform_int_distribution<int> length(2, 11), letter(0, 25);
    while (words.size() < count) {
        std::string w;
        for (int i = length(rng); i > 0; --i) w.push_back(static_cast<char>('a' + letter(rng)));
        words.push_back(w);
    }
    return words;
}

// Words with a skew towards the common ones, as in prose.
inline std::string pick_word(std::mt19937_64& rng, const std::vector<std::string>& words) {
    // Needs at least twenty words. With 4000, 35% of the picks are forced to the common twenty and
    // the other 65% hit them 20 times in 4000, so about 35.3% are common.
    std::uniform_int_distribution<int> coin(0, 99);
    if (coin(rng) < 35) return words[std::uniform_int_distribution<size_t>(0, 19)(rng)];
    return words[std::uniform_int_distribution<size_t>(0, words.size() - 1)(rng)];
}

// Prose wrapped at about 72 columns, with blank lines between paragraphs; `newlines` false gives
// one line.
inline std::vector<std::string> prose_words(std::mt19937_64& rng, const std::vector<std::string>& vocab,
                                            size_t bytes) {
    std::vector<std::string> out;
    size_t total = 0;
    std::uniform_int_distribution<int> coin(0, 99);
    // Each word counts one byte more for its separator, and the word that crosses the target is
    // kept: for 10 bytes, words of 4 and 5 letters count 5, then 11, and the loop ends.
    while (total < bytes) {
        std::string w = pick_word(rng, vocab);
        if (coin(rng) < 8) w += coin(rng) < 50 ? "." : ",";
        total += w.size() + 1;
        out.push_back(std::move(w));
    }
    return out;
}

inline std::string render_prose(const std::vector<std::string>& words, bool newlines, size_t limit) {
    std::string text;
    size_t column = 0, in_paragraph = 0;
    for (const auto& w : words) {
        // The 2 counts a space and the closing newline. "ab cde" needs 2 + 3 + 2 = 7, so limit 7
        // keeps both words and limit 6 keeps "ab" alone. The rest of the list is dropped, shorter
        // words included.
        if (text.size() + w.size() + 2 > limit) break;
        if (column > 0) {
            // The coming space is not in the sum: at column 67 a word of 5 gives 72 and stays,
            // ending the line at 73, while a word of 6 wraps.
            if (newlines && column + w.size() > 72) {
                text += '\n';
                column = 0;
                if (++in_paragraph == 9) {
                    text += '\n';
                    in_paragraph = 0;
                }
            } else {
                text += ' ';
                ++column;
            }
        }
        text += w;
        column += w.size();
    }
    text += '\n';
    return text;
}

// Replaces, deletes or inserts about `percent` of the words.
inline std::vector<std::string> edit_words(std::mt19937_64& rng, const std::vector<std::string>& vocab,
                                           std::vector<std::string> words, int percent) {
    std::vector<std::string> out;
    std::uniform_int_distribution<int> coin(0, 999), what(0, 2);
    // The list came by value, so its words can be moved out while the caller still renders its
    // own.
    for (auto& w : words) {
        // Chances are in thousandths: 1 percent means the draws 0 to 9 of 1000.
        if (coin(rng) < percent * 10) {
            switch (what(rng)) {
            case 0: out.push_back(pick_word(rng, vocab)); break;
            case 1: break;
            default:
                out.push_back(std::move(w));
                out.push_back(pick_word(rng, vocab));
            }
        } else {
            out.push_back(std::move(w));
        }
    }
    return out;
}

// Words drawn evenly from `words`. Two such runs from a few words share most of their words in
// order but no word that occurs once on each side.
inline std::vector<std::string> even_words(std::mt19937_64& rng, const std::vector<std::string>& words, size_t bytes) {
    std::vector<std::string> out;
    // `words` must not be empty, since the range ends at size() - 1.
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    for (size_t total = 0; total < bytes;) {
        out.push_back(words[pick(rng)]);
        total += out.back().size() + 1;
    }
    return out;
}

inline std::string code_line(std::mt19937_64& rng, const std::vector<std::string>& vocab, int depth) {
    std::uniform_int_distribution<int> shape(0, 5);
    const std::string indent(static_cast<size_t>(depth) * 4, ' ');
    // Skips the common words at 0 to 19, so the vocabulary must hold more than twenty.
    auto ident = [&] { return vocab[std::uniform_int_distribution<size_t>(20, vocab.size() - 1)(rng)]; };
    switch (shape(rng)) {
    case 0: return indent + "auto " + ident() + " = " + ident() + "(" + ident() + ", " + ident() + ");\n";
    case 1: return indent + "if (" + ident() + " != " + ident() + ") return " + ident() + ";\n";
    case 2: return indent + ident() + "." + ident() + "(" + std::to_string(rng() % 1000) + ");\n";
    case 3: return indent + "// " + ident() + " " + ident() + " " + ident() + "\n";
    case 4: return "\n";
    default: return indent + "return " + ident() + " + " + ident() + ";\n";
    }
}

inline std::vector<DiffCase> diff_cases() {
    std::vector<DiffCase> cases;
    // The seed fixes the engine's numbers, but how distributions map them is up to the standard
    // library, so another library can give other texts.
    std::mt19937_64 rng(20261217);
    const auto vocab = vocabulary(rng, 4000);
    constexpr size_t k_mib = 1048576;

    {
        // Stays 48,576 bytes below the limit, which leaves room for blank lines and inserted
        // words.
        auto words = prose_words(rng, vocab, 1000000);
        auto edited = edit_words(rng, vocab, words, 1);
        // bench/review_inputs finds this case by its exact name and exits with 1 when no case has
        // it.
        cases.push_back({"1 MB prose, 1% of words edited", render_prose(words, true, k_mib),
                         render_prose(edited, true, k_mib), true});
    }
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 12000; ++i) lines.push_back(code_line(rng, vocab, 1 + static_cast<int>(rng() % 3)));
        std::string original, proposed;
        std::uniform_int_distribution<int> coin(0, 99);
        for (auto& line : lines) {
            original += line;
            // One line in 100 is drawn anew. It can equal the old one, for instance when both are
            // blank.
            proposed += coin(rng) == 0 ? code_line(rng, vocab, 2) : line;
        }
        cases.push_back({"12,000 lines of code, 1% of lines edited", original, proposed, true});
    }
    {
        auto first = prose_words(rng, vocab, 100000);
        auto second = prose_words(rng, vocab, 100000);
        cases.push_back({"100 KB text rewritten completely", render_prose(first, true, 100000),
                         render_prose(second, true, 100000), false});
    }
    {
        auto words = prose_words(rng, vocab, 1000000);
        auto edited = edit_words(rng, vocab, words, 1);
        cases.push_back({"one 1 MB line, 1% of words edited", render_prose(words, false, 1000000),
                         render_prose(edited, false, 1000000), true});
    }
    {
        auto first = prose_words(rng, vocab, k_mib);
        auto second = prose_words(rng, vocab, k_mib);
        cases.push_back({"two unrelated 1 MiB texts", render_prose(first, true, k_mib),
                         render_prose(second, true, k_mib), false});
        // No blank lines to anchor on: one word comparison over both whole texts.
        cases.push_back({"two unrelated 1 MiB lines (worst case)", render_prose(first, false, k_mib),
                         render_prose(second, false, k_mib), false});
    }
    {
        // Far past the work bound, with no token unique to anchor on.
        const std::vector<std::string> eight = {"river", "stone", "lantern", "maple",
                                                "quiet", "harbor", "ember", "willow"};
        // Braces evaluate from left to right, so the original is drawn before the proposed text.
        cases.push_back({"two unrelated 400 KB lines from eight words",
                         render_prose(even_words(rng, eight, 400000), false, 400000),
                         render_prose(even_words(rng, eight, 400000), false, 400000), false});
    }
    return cases;
}

}  // namespace corvane::bench

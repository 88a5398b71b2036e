/*
 * Checks the word diff in layers: splitting into lines and words, the token comparison, the spans,
 * their JSON text, and the diff_agent_change command in a child process. Where the exact output is
 * not written down, two properties stand in for it: the spans must rebuild both texts, and a
 * comparison within its work bound must keep as many tokens as a brute-force longest common
 * subsequence. Past the bound only a minimum share of common text is required. Random inputs come
 * from generators with fixed seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../../bench/diff_inputs.h"
#include "diff/myers.h"
#include "diff/word_diff.h"
#include "text_file/text_file.h"
#include "support/test_support.h"

using namespace corvane;
using diff::word_diff;
using model::DiffSpan;

namespace corvane::model {
// Has to stand in the namespace of DiffSpan, where googletest finds it by argument-dependent
// lookup. Quoting the text makes line ends and stray bytes visible in failure messages.
void PrintTo(const DiffSpan& span, std::ostream* os) { *os << span.kind << ":" << ::testing::PrintToString(span.text); }
}  // namespace corvane::model

namespace {

// Joins the spans except those of one kind: without the inserts the original must come out,
// without the deletes the proposed text.
std::string rebuild(const std::vector<DiffSpan>& spans, const char* skipped) {
    std::string out;
    for (const auto& s : spans)
        if (s.kind != skipped) out += s.text;
    return out;
}

// The share of the spans' characters that are equal; two empty texts share everything.
double equal_share(const std::vector<DiffSpan>& spans) {
    // Counts bytes, and a replaced word counts on both sides. "hello world\n" against "hello
    // there\n" has 7 equal bytes out of 7 + 5 + 5 = 17, a share of about 0.41.
    size_t equal = 0, all = 0;
    for (const auto& s : spans) {
        all += s.text.size();
        if (s.kind == "equal") equal += s.text.size();
    }
    return all == 0 ? 1.0 : static_cast<double>(equal) / static_cast<double>(all);
}

void expect_rebuilds(const std::string& original, const std::string& proposed, const std::vector<DiffSpan>& spans) {
    EXPECT_EQ(rebuild(spans, "insert"), original);
    EXPECT_EQ(rebuild(spans, "delete"), proposed);
    for (const auto& s : spans) {
        EXPECT_FALSE(s.text.empty());
        // A span of an unknown kind would be skipped by neither rebuild and so pass for equal
        // text; this check rules that out.
        EXPECT_TRUE(s.kind == "equal" || s.kind == "delete" || s.kind == "insert") << s.kind;
    }
}

// "e:hello|d:world" -> spans
std::vector<DiffSpan> spans_of(std::initializer_list<std::pair<const char*, std::string>> list) {
    std::vector<DiffSpan> out;
    // Neighbours of the same kind stay separate, because word_diff is expected to return them that
    // way, as with the deleted " " and "bb" in the table.
    for (const auto& [kind, text] : list) out.push_back(DiffSpan{kind, text});
    return out;
}

struct SpanCase {
    const char* name;
    std::string original;
    std::string proposed;
    std::vector<DiffSpan> expected;
};

// These are spelled as UTF-8 bytes, so the tests do not depend on the encoding the compiler
// assumes for the source.
const std::string nbsp = "\xC2\xA0";       // U+00A0
const std::string ideo = "\xE3\x80\x80";   // U+3000
const std::string emdash = "\xE2\x80\x94"; // U+2014, not white space

class SpanTable : public ::testing::TestWithParam<SpanCase> {};

TEST_P(SpanTable, GivesTheExpectedSpans) {
    const auto& c = GetParam();
    auto spans = word_diff(c.original, c.proposed);
    EXPECT_EQ(spans, c.expected);
    expect_rebuilds(c.original, c.proposed, spans);
}

// The lists fix how spans are cut, not only what they contain. Added lines give a span each
// ("one\n", "two\n"), while the same two lines deleted come as one span. Changed lines are
// compared by words across line ends: "cc\ndd" becoming "cc dd" deletes "\n", inserts " " and
// keeps both words. Where text is replaced, the delete comes before the insert.
INSTANTIATE_TEST_SUITE_P(
    WordDiff, SpanTable,
    ::testing::Values(
        SpanCase{"both_empty", "", "", {}},
        SpanCase{"empty_original", "", "one\ntwo\n", spans_of({{"insert", "one\n"}, {"insert", "two\n"}})},
        SpanCase{"empty_proposed", "one\ntwo\n", "", spans_of({{"delete", "one\ntwo\n"}})},
        SpanCase{"equal_texts", "a\nb", "a\nb", spans_of({{"equal", "a\n"}, {"equal", "b"}})},
        SpanCase{"last_line_deleted", "a\nb\nc\n", "a\nb\n",
                 spans_of({{"equal", "a\n"}, {"equal", "b\n"}, {"delete", "c\n"}})},
        SpanCase{"one_word", "hello world\n", "hello there\n",
                 spans_of({{"equal", "hello"}, {"equal", " "}, {"delete", "world"}, {"insert", "there"},
                           {"equal", "\n"}})},
        SpanCase{"three_lines_become_two", "aa bb\ncc\ndd\n", "aa\ncc dd\n",
                 spans_of({{"equal", "aa"}, {"delete", " "}, {"delete", "bb"}, {"equal", "\n"}, {"equal", "cc"},
                           {"delete", "\n"}, {"insert", " "}, {"equal", "dd"}, {"equal", "\n"}})},
        SpanCase{"final_line_without_line_feed", "keep\nold end", "keep\nnew end",
                 spans_of({{"equal", "keep\n"}, {"delete", "old"}, {"insert", "new"}, {"equal", " "},
                           {"equal", "end"}})},
        SpanCase{"line_feed_added_at_end", "a\nb", "a\nb\n",
                 spans_of({{"equal", "a\n"}, {"equal", "b"}, {"insert", "\n"}})},
        SpanCase{"white_space_only", "a  b\n", "a b\n",
                 spans_of({{"equal", "a"}, {"delete", "  "}, {"insert", " "}, {"equal", "b"}, {"equal", "\n"}})},
        SpanCase{"lone_cr_ends_a_line", "a\rb\rc", "a\rx\rc",
                 spans_of({{"equal", "a\r"}, {"delete", "b"}, {"insert", "x"}, {"equal", "\r"}, {"equal", "c"}})},
        SpanCase{"crlf_to_lf", "one\r\ntwo\r\n", "one\ntwo\n",
                 spans_of({{"equal", "one"}, {"delete", "\r\n"}, {"insert", "\n"}, {"equal", "two"},
                           {"delete", "\r\n"}, {"insert", "\n"}})},
        SpanCase{"insert_lines_between_equal_ones", "a\nc\n", "a\nb1\nb2\nc\n",
                 spans_of({{"equal", "a\n"}, {"insert", "b1\n"}, {"insert", "b2\n"}, {"equal", "c\n"}})},
        SpanCase{"non_breaking_space_splits_words", "a" + nbsp + "b\n", "a" + nbsp + "c\n",
                 spans_of({{"equal", "a"}, {"equal", nbsp}, {"delete", "b"}, {"insert", "c"}, {"equal", "\n"}})},
        SpanCase{"ideographic_space_splits_words", "x" + ideo + "y\n", "z" + ideo + "y\n",
                 spans_of({{"delete", "x"}, {"insert", "z"}, {"equal", ideo}, {"equal", "y"}, {"equal", "\n"}})},
        SpanCase{"other_characters_stay_in_the_word", "a" + emdash + "b c\n", "a" + emdash + "b d\n",
                 spans_of({{"equal", "a" + emdash + "b"}, {"equal", " "}, {"delete", "c"}, {"insert", "d"},
                           {"equal", "\n"}})},
        SpanCase{"invalid_utf8_is_kept_whole", "a\xFF b\n", "a\xFE b\n",
                 spans_of({{"delete", "a\xFF"}, {"insert", "a\xFE"}, {"equal", " "}, {"equal", "b"},
                           {"equal", "\n"}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WordDiff, SplitsLinesAndWordsAsTheReviewShowsThem) {
    // The line end belongs to its line, CRLF counts as one end, a lone CR ends a line too, and the
    // last line needs no end.
    EXPECT_EQ(diff::split_lines("a\r\nb\rc\n\nd"),
              (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "\n", "d"}));
    // The first CR is followed by another CR and ends a line by itself; the second pairs with the
    // LF.
    EXPECT_EQ(diff::split_lines("\r\r\n"), (std::vector<std::string_view>{"\r", "\r\n"}));
    EXPECT_TRUE(diff::split_lines("").empty());
    const std::string text = " \t a" + nbsp + "b\n\n" + ideo + "c";
    // White space and words alternate, and a run of mixed white space is one token, even across
    // line feeds and U+3000. The last but one view points into a temporary string that lives only
    // to the end of this statement, so the expected list cannot be moved into a variable.
    EXPECT_EQ(diff::split_words(text),
              (std::vector<std::string_view>{" \t ", "a", nbsp, "b", "\n\n" + ideo, "c"}));
    // A truncated multi-byte character is bytes of a word, never split from its neighbours.
    EXPECT_EQ(diff::split_words("x\xE3\x80 y"), (std::vector<std::string_view>{"x\xE3\x80", " ", "y"}));
}

// The length of a longest common subsequence, by the quadratic table kept one row at a time.
size_t brute_lcs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // Cell j of a row holds the answer for the rest of a from i and the rest of b from j; `below`
    // is the row for i + 1. The extra last cell stands for an empty rest of b and stays 0 in both
    // rows.
    std::vector<size_t> below(b.size() + 1, 0), row(b.size() + 1, 0);
    // Testing before the decrement lets the unsigned index reach 0 without wrapping round.
    for (size_t i = a.size(); i-- > 0;) {
        // Runs downwards because row[j + 1] must be ready first. For a = {1, 2} and b = {2, 1},
        // token 2 gives the row {1, 0, 0}; token 1 then gives {1, 1, 0}, so the answer is 1.
        for (size_t j = b.size(); j-- > 0;) row[j] = a[i] == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
        // The old values left in `row` do no harm: each cell is written before it is read in the
        // next pass.
        std::swap(row, below);
    }
    // The last swap moved the finished row here. With an empty a the loop never ran and this is 0.
    return below[0];
}

// The tokens a comparison kept on each side; both must be the same sequence, so that walking the
// sides rebuilds both.
std::vector<uint32_t> kept_tokens(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                  const diff::TokenDiff& d) {
    // d.deleted is indexed by positions in a and d.inserted by positions in b; an unset flag means
    // that the token was kept.
    std::vector<uint32_t> kept_a, kept_b;
    for (size_t i = 0; i < a.size(); ++i)
        if (!d.deleted[i]) kept_a.push_back(a[i]);
    for (size_t j = 0; j < b.size(); ++j)
        if (!d.inserted[j]) kept_b.push_back(b[j]);
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_EQ(kept_a, kept_b);
    return kept_a;
}

// The kept tokens must be as many as a longest common subsequence has.
void expect_shortest(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, const diff::TokenDiff& d) {
    // Keeping the most tokens is the same as needing the fewest edits, which number a + b - 2 *
    // kept. With 5 and 4 tokens and 3 kept, that is 2 deletes and 1 insert.
    EXPECT_EQ(kept_tokens(a, b, d).size(), brute_lcs(a, b));
    // Past the bound a shortest result is not promised, so the length check has its meaning only
    // while this holds.
    EXPECT_FALSE(d.bound_reached);
}

TEST(WordDiff, RandomTextsRebuildAndLineComparisonIsShortest) {
    std::mt19937_64 rng(0xC0FFEE);
    // Pieces can join when put together: a "\r" drawn just before a "\n" becomes one CRLF, and
    // words run into each other. Line and word borders therefore depend on the neighbours.
    const std::vector<std::string> pieces = {"a", "b", "word", " ", "  ", "\t", "\n", "\r", "\r\n", nbsp, ideo,
                                             emdash, "\xFF", "x y", "\n\n"};
    auto random_text = [&](size_t max_pieces) {
        std::string s;
        // The number of pieces is drawn once, from 0 to max_pieces, so empty texts occur too.
        for (size_t n = rng() % (max_pieces + 1); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    auto mutate = [&](const std::string& s) {
        auto lines = diff::split_lines(s);
        std::string out;
        for (auto line : lines) {
            // Draws 3, 4 and 5 reach the default, so about half of the lines survive unchanged and
            // the comparison has something in common to find.
            switch (rng() % 6) {
            case 0: break;                                   // line deleted
            case 1: out += random_text(4); break;            // line replaced
            case 2: out += std::string(line) + random_text(3); break;  // text added
            default: out += line;
            }
        }
        if (rng() % 3 == 0) out += random_text(5);
        return out;
    };
    for (int round = 0; round < 400; ++round) {
        const std::string original = random_text(30);
        // About one round in five compares unrelated texts; the others compare a text with an
        // edited copy of itself.
        const std::string proposed = rng() % 5 == 0 ? random_text(30) : mutate(original);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        expect_rebuilds(original, proposed, word_diff(original, proposed));

        // The line comparison on its own is a shortest script.
        std::vector<std::string> distinct;
        // Numbers lines by first appearance. Both calls share `distinct`, so equal lines get the
        // same number on either side. "a\nb\n" gives 0, 1 and then "b\na" gives 1, 2, since "a"
        // without its line feed is a different line.
        auto ids = [&](std::string_view text) {
            std::vector<uint32_t> out;
            for (auto line : diff::split_lines(text)) {
                auto it = std::find(distinct.begin(), distinct.end(), line);
                // The insertion may move the vector's storage, so the iterator is taken from its
                // result; the one from find would no longer be valid.
                if (it == distinct.end()) it = distinct.insert(distinct.end(), std::string(line));
                out.push_back(static_cast<uint32_t>(it - distinct.begin()));
            }
            return out;
        };
        const auto a = ids(original), b = ids(proposed);
        expect_shortest(a, b, diff::compare_tokens(a, b));
    }
}

TEST(WordDiff, TokenComparisonIsShortestOnSmallAlphabets) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 2000; ++round) {
        // One to six different tokens, so repeats are frequent and many alignments compete. With
        // an alphabet of one, all tokens are equal and the shorter side must be kept whole.
        const uint32_t alphabet = 1 + static_cast<uint32_t>(rng() % 6);
        // Lengths run from 0 to 24, which includes empty sides.
        std::vector<uint32_t> a(rng() % 25), b(rng() % 25);
        for (auto& t : a) t = static_cast<uint32_t>(rng() % alphabet);
        for (auto& t : b) t = static_cast<uint32_t>(rng() % alphabet);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        expect_shortest(a, b, diff::compare_tokens(a, b));
    }
}

std::vector<uint32_t> random_tokens(std::mt19937_64& rng, size_t count, uint32_t alphabet) {
    std::vector<uint32_t> out(count);
    for (auto& t : out) t = static_cast<uint32_t>(rng() % alphabet);
    return out;
}

// Changes `edits` tokens at random places: replaced, dropped or followed by a new one.
std::vector<uint32_t> edited_tokens(std::mt19937_64& rng, std::vector<uint32_t> tokens, size_t edits,
                                    uint32_t alphabet) {
    // Dropping tokens can empty the list, and the remainder by a size of zero below would be
    // undefined.
    for (size_t k = 0; k < edits && !tokens.empty(); ++k) {
        const size_t at = rng() % tokens.size();
        switch (rng() % 3) {
        // The draw may give the value already there, so `edits` is an upper limit on the real
        // changes.
        case 0: tokens[at] = static_cast<uint32_t>(rng() % alphabet); break;
        case 1: tokens.erase(tokens.begin() + static_cast<ptrdiff_t>(at)); break;
        default: tokens.insert(tokens.begin() + static_cast<ptrdiff_t>(at), static_cast<uint32_t>(rng() % alphabet));
        }
    }
    return tokens;
}

struct PastBoundCase {
    const char* name;
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    // The work allowance handed to compare_tokens. It has to be small enough for the case to
    // exceed it, since the test demands bound_reached.
    uint64_t bound;
    double least_share;  // of a longest common subsequence that the kept tokens reach at least
};

std::vector<PastBoundCase> past_bound_cases() {
    std::mt19937_64 rng(11);
    std::vector<PastBoundCase> cases;
    // Braced initialisers are evaluated from left to right, so side a is drawn before side b. The
    // cases share one generator: adding, removing or moving one that draws from it changes the
    // tokens of the random cases after it.
    cases.push_back({"two_letters_no_unique_token", random_tokens(rng, 3000, 2), random_tokens(rng, 3000, 2), 1000, 0.9});
    cases.push_back({"eight_letters_no_unique_token", random_tokens(rng, 3000, 8), random_tokens(rng, 3000, 8), 1000, 0.75});
    // Texts that share only a few scattered tokens keep a part of them.
    cases.push_back({"unrelated_with_unique_tokens", random_tokens(rng, 3000, 5000), random_tokens(rng, 3000, 5000),
                     1000, 0.2});
    cases.push_back({"lengths_far_apart", random_tokens(rng, 4000, 4), random_tokens(rng, 300, 4), 1000, 0.9});
    {
        auto base = random_tokens(rng, 3000, 40);
        // edited_tokens takes its list by value, so `base` is still the unedited side here.
        cases.push_back({"few_edits_no_unique_token", base, edited_tokens(rng, base, 12, 40), 50, 0.99});
    }
    {
        // Tokens swapped with their neighbours: every token still occurs once on each side.
        auto base = random_tokens(rng, 3000, 100000);
        auto swapped = base;
        for (int k = 0; k < 12; ++k) {
            // Draws from one position fewer than there are tokens, so at + 1 stays inside the
            // list.
            const size_t at = rng() % (swapped.size() - 1);
            std::swap(swapped[at], swapped[at + 1]);
        }
        cases.push_back({"few_swaps_unique_tokens", base, swapped, 1, 0.99});
    }
    {
        auto base = random_tokens(rng, 3000, 6);
        cases.push_back({"many_edits", base, edited_tokens(rng, base, 600, 6), 1000, 0.9});
    }
    {
        // The costliest input for the exact comparison; a longest common subsequence is one token.
        std::vector<uint32_t> up(2000), down(2000);
        for (uint32_t k = 0; k < 2000; ++k) up[k] = k, down[k] = 1999 - k;
        // With a longest common subsequence of one token, missing it would mean a share of zero.
        // The least share is therefore 0.0, and the case tests the bound flag and the work limit
        // instead.
        cases.push_back({"reversed", up, down, 1000, 0.0});
    }
    // With no allowance at all, what is kept has to come from the work that is granted per token.
    cases.push_back({"zero_bound", random_tokens(rng, 500, 3), random_tokens(rng, 500, 3), 0, 0.9});
    return cases;
}

// Puts the case name into messages in place of a dump of the object.
void PrintTo(const PastBoundCase& c, std::ostream* os) { *os << c.name; }

class PastBoundTable : public ::testing::TestWithParam<PastBoundCase> {};

TEST_P(PastBoundTable, FindsCommonTokensWithinItsAllowance) {
    const auto& c = GetParam();
    const auto d = diff::compare_tokens(c.a, c.b, c.bound);
    EXPECT_TRUE(d.bound_reached);
    // Also checks that both sides kept the same sequence, which must hold past the bound as well.
    const auto kept = kept_tokens(c.a, c.b, d);
    const size_t lcs = brute_lcs(c.a, c.b);
    // The share is measured against the best possible result, not against the input: with a
    // longest common subsequence of 2000 tokens and a share of 0.9, at least 1800 must be kept.
    EXPECT_GE(static_cast<double>(kept.size()), c.least_share * static_cast<double>(lcs))
        << kept.size() << " kept of " << lcs;
    // Each pass may overrun its allowance by one round of diagonals, at most as many as its tokens.
    const uint64_t size = c.a.size() + c.b.size();
    // The first pass may use the bound, the second the larger of the bound and a fixed amount per
    // token. For zero_bound the size is 1000, so the limit is 1000 times k_least_work_per_token
    // plus 2000.
    EXPECT_LE(d.work, c.bound + std::max(c.bound, diff::k_least_work_per_token * size) + 2 * size);
}

INSTANTIATE_TEST_SUITE_P(WordDiff, PastBoundTable, ::testing::ValuesIn(past_bound_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WordDiff, TrivialInputsCostNothingWhateverTheBound) {
    // The same kinds of input, trivial for the comparison whatever the bound: nothing is common,
    // one side is empty, or both are the same.
    std::mt19937_64 rng(12);
    const auto some = random_tokens(rng, 5000, 3);
    const std::vector<uint32_t> none;
    const std::vector<uint32_t> ones(5000, 1), twos(5000, 2);
    // Pointers keep the long lists from being copied into the pairs.
    const std::pair<const std::vector<uint32_t>*, const std::vector<uint32_t>*> pairs[] = {
        {&ones, &twos}, {&some, &none}, {&none, &some}, {&some, &some}};
    for (const auto& [a, b] : pairs) {
        const auto d = diff::compare_tokens(*a, *b, 10);
        expect_shortest(*a, *b, d);
        // Zero work shows that these inputs are settled before the counted search starts, so the
        // small bound of 10 cannot affect them.
        EXPECT_EQ(d.work, 0u);
    }
}

// Returns a reference into `cases`, so the caller has to keep that vector alive while using it.
const bench::DiffCase& benchmark_case(const std::vector<bench::DiffCase>& cases, std::string_view name) {
    auto it = std::find_if(cases.begin(), cases.end(), [&](const auto& c) { return c.name == name; });
    // A misspelt or renamed case fails the test with its name instead of reading past the end.
    if (it == cases.end()) throw std::runtime_error("no benchmark case " + std::string(name));
    return *it;
}

TEST(WordDiff, BenchmarkCasesStayUnderTheBoundUnlessTheyAreWorstCases) {
    const auto cases = bench::diff_cases();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        diff::DiffStats stats;
        auto spans = word_diff(c.original, c.proposed, &stats);
        expect_rebuilds(c.original, c.proposed, spans);
        if (c.realistic) {
            EXPECT_FALSE(stats.bound_reached);
            // Line and word work are added and held to a tenth of the bound, which leaves ordinary
            // diffs a wide margin before they lose precision.
            EXPECT_LT(stats.line_work + stats.word_work, diff::k_comparison_work_bound / 10);
        }
        // Cases are picked by their name, so renaming one in the benchmark inputs silently drops
        // the checks below.
        if (c.name.find("worst case") != std::string::npos) {
            // Two unrelated one-line texts: past the bound the cheaper pass still finds about as
            // many common words as the exact comparison finds in the same words wrapped in lines.
            EXPECT_TRUE(stats.bound_reached);
            const auto& wrapped = benchmark_case(cases, "two unrelated 1 MiB texts");
            // The wrapped form of the texts sets the standard: if its equal share were 0.5, the
            // one-line form would need at least 0.4.
            EXPECT_GE(equal_share(spans), 0.8 * equal_share(word_diff(wrapped.original, wrapped.proposed)));
        }
    }
}

TEST(WordDiff, UnrelatedLinesOfEightWordsKeepTheWordsTheyShare) {
    // Far past the work bound and without a word that occurs once on each side.
    const auto cases = bench::diff_cases();
    const auto& c = benchmark_case(cases, "two unrelated 400 KB lines from eight words");
    diff::DiffStats stats;
    const auto spans = word_diff(c.original, c.proposed, &stats);
    expect_rebuilds(c.original, c.proposed, spans);
    EXPECT_TRUE(stats.bound_reached);
    EXPECT_GE(equal_share(spans), 0.25);

    test::TempDir home;
    test::Headless app({"--home", home.path().string()});
    Json answer = app.call("diff_agent_change", Json{{"original", c.original}, {"proposed", c.proposed}},
                           std::chrono::seconds(60));
    ASSERT_TRUE(answer["ok"].get<bool>()) << dump(answer).substr(0, 300);
    std::vector<DiffSpan> answered;
    // Turns the JSON answer back into spans, so that the command's result goes through the same
    // checks as the direct call.
    for (const auto& span : answer["value"]) answered.push_back({span["kind"].get<std::string>(), span["text"].get<std::string>()});
    expect_rebuilds(c.original, c.proposed, answered);
    EXPECT_GE(equal_share(answered), 0.25);
    EXPECT_EQ(app.finish(), 0);
}

struct LongCase {
    const char* name;
    std::string original;
    std::string proposed;
    // Compared for equality, so a case marked false fails when it reaches the bound, just as one
    // marked true fails when it does not.
    bool past_bound;
    double least_share;  // of the spans' characters that are equal
};

std::vector<LongCase> long_cases() {
    std::mt19937_64 rng(36);
    const std::vector<std::string> two = {"river", "stone"};
    const std::vector<std::string> eight = {"river", "stone", "lantern", "maple", "quiet", "harbor", "ember", "willow"};
    // The shared generator moves on with each call, so two calls with the same arguments give
    // different texts.
    auto line = [&](const std::vector<std::string>& words, size_t bytes) {
        return bench::render_prose(bench::even_words(rng, words, bytes), false, bytes);
    };
    std::string rivers, stones;
    // The comma makes both appends the body of the loop, so each text grows to 360000 bytes.
    for (int i = 0; i < 60000; ++i) rivers += "river ", stones += "stone ";
    const std::string text = line(eight, 300000);
    // The same text with a word changed in twenty places.
    std::string edited = text;
    for (int k = 0; k < 20; ++k) {
        // The last search starts at 1000 + 19 * 14000 = 267000, still inside the text of about
        // 300000 bytes.
        const size_t at = edited.find(' ', 1000 + static_cast<size_t>(k) * 14000);
        // Inserting in front of the space puts the X at the end of the word before it, so "river"
        // becomes "riverX" and one word differs.
        edited.insert(at, "X");
    }
    std::vector<LongCase> cases;
    cases.push_back({"two_words_no_unique_word", line(two, 400000), line(two, 400000), true, 0.25});
    // Only the spaces are common. Each pair of words has 1 equal byte against 5 deleted and 5
    // inserted, so the share is 1/11, about 0.09, just above the limit.
    cases.push_back({"one_repeated_word_against_another", rivers, stones, false, 0.08});
    // With one side empty nothing can be equal, so these two cases test the rebuild and the bound
    // flag.
    cases.push_back({"original_empty", "", text, false, 0.0});
    cases.push_back({"proposed_empty", text, "", false, 0.0});
    // A share of 1.0 leaves no room for a single deleted or inserted byte.
    cases.push_back({"identical", text, text, false, 1.0});
    cases.push_back({"few_places_differ", text, edited, false, 0.99});
    // An unrelated start pushes the comparison past the bound; the windows must still find the
    // common rest, though one side's start is longer than the other's.
    cases.push_back({"few_places_differ_after_an_unrelated_start", line(eight, 250000) + text,
                     line(eight, 240000) + edited, true, 0.6});
    // Two blocks past the bound: the first spends the shared allowance, and the second, compared
    // with what is left, must still keep the words it shares.
    const std::string same = "the same line\n";
    cases.push_back({"two_blocks_past_the_bound", line(eight, 200000) + same + line(eight, 200000),
                     line(eight, 200000) + same + line(eight, 200000), true, 0.25});
    return cases;
}

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

class LongTable : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongTable, RebuildsBothTextsAndKeepsWhatTheyShare) {
    const auto& c = GetParam();
    diff::DiffStats stats;
    const auto spans = word_diff(c.original, c.proposed, &stats);
    expect_rebuilds(c.original, c.proposed, spans);
    EXPECT_EQ(stats.bound_reached, c.past_bound);
    // The limits can ask for more than the obvious common part. In the case with an unrelated
    // start, the common rest alone gives about 300000 of 790000 bytes, or 0.38, so reaching 0.6
    // also takes shared words from the two starts.
    EXPECT_GE(equal_share(spans), c.least_share);
}

INSTANTIATE_TEST_SUITE_P(WordDiff, LongTable, ::testing::ValuesIn(long_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WordDiff, CommandAnswersSpansThroughTheHeadlessApp) {
    test::TempDir home;
    test::Headless app({"--home", home.path().string()});
    Json answer = app.call("diff_agent_change", Json{{"original", "hello world\n"}, {"proposed", "hello there\n"}});
    // Comparing the dumped text also fixes the order of the keys and of the spans, and shows that
    // neighbouring equal spans reach the caller unmerged.
    EXPECT_EQ(dump(answer["value"]),
              R"([{"kind":"equal","text":"hello"},{"kind":"equal","text":" "},{"kind":"delete","text":"world"},)"
              R"({"kind":"insert","text":"there"},{"kind":"equal","text":"\n"}])");
    Json empty = app.call("diff_agent_change", Json{{"original", ""}, {"proposed", ""}});
    EXPECT_EQ(dump(empty["value"]), "[]");
    Json bad = app.call("diff_agent_change", Json{{"original", 5}, {"proposed", ""}});
    EXPECT_EQ(bad["error"], "invalid args `original` for command `diff_agent_change`: invalid type: integer `5`, expected a string");
    Json missing = app.call("diff_agent_change", Json{{"original", ""}});
    EXPECT_EQ(missing["error"],
              "invalid args `proposed` for command `diff_agent_change`: command diff_agent_change missing required key proposed");
    // The two refused calls must not end the child, which still exits with status 0.
    EXPECT_EQ(app.finish(), 0);
}

TEST(WordDiff, SpansJsonIsTheTextOfTheSpansValue) {
    // Every byte JSON escapes, the ones it keeps, characters of every UTF-8 length, and texts that
    // are not UTF-8 (a stray byte, a cut sequence, an overlong form, an encoded surrogate).
    std::string controls;
    // Appending char by char keeps the leading NUL, at which a conversion from a plain literal
    // would stop.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // Some literals are split in two because a hex escape takes as many hex digits as follow:
    // "\x07del" would swallow the d and the e. The text with a NUL inside passes its length, 12,
    // so that it is not cut at the NUL.
    const std::vector<std::string> texts = {
        "",
        "plain words",
        "\"quoted\" \\back\\slash\\ /slash",
        controls,
        "line\nfeed\r\ntab\tbell\x07" "del\x7f",
        "caf\xC3\xA9 \xE2\x80\xA8 \xE2\x80\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD",
        "a\xff" "b",
        "cut \xE2\x82",
        "\xE2\x82 cut",
        "overlong \xC0\xAF",
        "surrogate \xED\xA0\x80",
        std::string("nul \0 inside", 12),
    };
    std::vector<DiffSpan> spans;
    for (const char* kind : {"equal", "delete", "insert"})
        for (const auto& text : texts) spans.push_back({kind, text});
    for (const auto& span : spans) {
        SCOPED_TRACE(span.text);
        // Each span is first checked alone, so that a failure names its text; the joined list
        // afterwards covers the separators between spans.
        EXPECT_EQ(diff::spans_json({span}), dump(model::to_json(std::vector<DiffSpan>{span})));
    }
    EXPECT_EQ(diff::spans_json(spans), dump(model::to_json(spans)));
    EXPECT_EQ(diff::spans_json({}), "[]");
}

TEST(WordDiff, DiffJsonIsTheTextOfTheDiffsSpans) {
    // Valid and invalid UTF-8 on either side, escapes, CRLF and lone CR lines, and the benchmark's
    // large inputs (spans of whole lines, of words, and of runs given up on at the bound).
    const std::vector<std::string> texts = {
        "",
        "one two\nthree \"four\"\r\nfive\tsix\rseven",
        "one too\nthree \"for\"\r\nfive\tsix\x01\rseven\n",
        "caf\xC3\xA9 \xE2\x80\xA8 na\xC3\xAFve \xF0\x9F\x98\x80\nend",
        "cafe \xE2\x80\xA8 naive \xF0\x9F\x98\x81\nend",
        "a\xff" "b two\nthree \xE2\x82 cut\n",
        "a\xfe" "b two\nthree \xE2\x82 cut\nmore\n",
        std::string("nul \0 inside\n", 14),
    };
    for (const auto& original : texts)
        for (const auto& proposed : texts) {
            // Prints the texts escaped, since control and invalid bytes would be unreadable in the
            // trace.
            SCOPED_TRACE(::testing::PrintToString(original) + " -> " + ::testing::PrintToString(proposed));
            // The test before this one ties spans_json to the JSON of the model, so equality here
            // ties word_diff_json to it as well. The loops cover both directions of each pair and
            // each text against itself.
            EXPECT_EQ(diff::word_diff_json(original, proposed), diff::spans_json(word_diff(original, proposed)));
        }
    for (const auto& c : bench::diff_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diff::word_diff_json(c.original, c.proposed), diff::spans_json(word_diff(c.original, c.proposed)));
    }
}

TEST(WordDiff, BenchmarkCasesGiveTheirKnownSpans) {
    // The SHA-256 of each case's spans as JSON, as the comparison in order gave them: large diffs
    // compare their blocks on several threads and must give the same spans.
    const char* const known[] = {
        "1335babdf779730ef8fe7bdbfdcefbd14f897497d73d20f9a1437e23d9301ea0",
        "6f210d8686bb093e1a290afd3b62115494dea6337887d0b65894a1aa018642c0",
        "d5c86f0a979a278319c62f179f8229c23995ebafaa3ef20e0ecad33d0b4f2276",
        "a9b8f9799321b002c70095898374525f800409da2b2d6182bc79a7c35bf7be99",
        "04bdfaac505b9477500fb4c836d0e4e593ca14fb0deec668c18f7216914f85cd",
        "2811ae81c1bb620b8e3200224f059e8c0d7324d5f0844ee2fbfe2457bfc85a31",
        "f2dddc82b9fab81e66812eec92731769445c410a2f8cea937255cc35628edd69",
    };
    const auto cases = bench::diff_cases();
    // Digests are matched to cases by position, so both lists must keep the same order. The length
    // is asserted first because the loop indexes `known` by the case number.
    ASSERT_EQ(cases.size(), std::size(known));
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        // A digest reacts to how spans are cut and ordered, which the rebuild checks elsewhere
        // would let through.
        EXPECT_EQ(text_file::sha256_hex(diff::spans_json(word_diff(cases[k].original, cases[k].proposed))), known[k]);
        EXPECT_EQ(text_file::sha256_hex(diff::word_diff_json(cases[k].original, cases[k].proposed)), known[k]);
    }
}

TEST(WordDiff, CommandAnswersLargeDiffsAsTheirSpans) {
    // Several megabytes of answer, with every kind of text JSON has to escape or carry as is.
    std::string original, proposed;
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        original += "line " + n + " \"q\" back\\slash\ttab caf\xC3\xA9 \xF0\x9F\x98\x80 \x01 end\n";
        // Every seventh line differs in several words and ends in CRLF: 2858 of the 20000 lines,
        // among 17142 unchanged ones.
        proposed += i % 7 == 0 ? "line " + n + " \"Q\" back/slash\ttab cafe \xF0\x9F\x98\x81 \x02 end\r\n"
                               : "line " + n + " \"q\" back\\slash\ttab caf\xC3\xA9 \xF0\x9F\x98\x80 \x01 end\n";
    }
    test::TempDir home;
    test::Headless app({"--home", home.path().string()});
    Json answer = app.call("diff_agent_change", Json{{"original", original}, {"proposed", proposed}});
    ASSERT_TRUE(answer["ok"].get<bool>());
    const auto spans = word_diff(original, proposed);
    // One span per line would give exactly 20000, so a larger count shows that changed lines were
    // really split into words.
    EXPECT_GT(spans.size(), 20000u);
    // The expected spans are computed in this process and compared as JSON values, so a loss in
    // the child's escaping or in the transfer would show up here.
    EXPECT_EQ(answer["value"], model::to_json(spans));
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace

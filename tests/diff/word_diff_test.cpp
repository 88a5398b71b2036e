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
void PrintTo(const DiffSpan& span, std::ostream* os) { *os << span.kind << ":" << ::testing::PrintToString(span.text); }
}  // namespace corvane::model

namespace {

std::string rebuild(const std::vector<DiffSpan>& spans, const char* skipped) {
    std::string out;
    for (const auto& s : spans)
        if (s.kind != skipped) out += s.text;
    return out;
}

void expect_rebuilds(const std::string& original, const std::string& proposed, const std::vector<DiffSpan>& spans) {
    EXPECT_EQ(rebuild(spans, "insert"), original);
    EXPECT_EQ(rebuild(spans, "delete"), proposed);
    for (const auto& s : spans) {
        EXPECT_FALSE(s.text.empty());
        EXPECT_TRUE(s.kind == "equal" || s.kind == "delete" || s.kind == "insert") << s.kind;
    }
}

// "e:hello|d:world" -> spans
std::vector<DiffSpan> spans_of(std::initializer_list<std::pair<const char*, std::string>> list) {
    std::vector<DiffSpan> out;
    for (const auto& [kind, text] : list) out.push_back(DiffSpan{kind, text});
    return out;
}

struct SpanCase {
    const char* name;
    std::string original;
    std::string proposed;
    std::vector<DiffSpan> expected;
};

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
    EXPECT_EQ(diff::split_lines("a\r\nb\rc\n\nd"),
              (std::vector<std::string_view>{"a\r\n", "b\r", "c\n", "\n", "d"}));
    EXPECT_EQ(diff::split_lines("\r\r\n"), (std::vector<std::string_view>{"\r", "\r\n"}));
    EXPECT_TRUE(diff::split_lines("").empty());
    const std::string text = " \t a" + nbsp + "b\n\n" + ideo + "c";
    EXPECT_EQ(diff::split_words(text),
              (std::vector<std::string_view>{" \t ", "a", nbsp, "b", "\n\n" + ideo, "c"}));
    // A truncated multi-byte character is bytes of a word, never split from its neighbours.
    EXPECT_EQ(diff::split_words("x\xE3\x80 y"), (std::vector<std::string_view>{"x\xE3\x80", " ", "y"}));
}

size_t brute_lcs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
    for (size_t i = a.size(); i-- > 0;)
        for (size_t j = b.size(); j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    return t[0][0];
}

// The kept tokens of both sides must be the same sequence, and as long as a longest common one.
void expect_shortest(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, const diff::TokenDiff& d) {
    std::vector<uint32_t> kept_a, kept_b;
    for (size_t i = 0; i < a.size(); ++i)
        if (!d.deleted[i]) kept_a.push_back(a[i]);
    for (size_t j = 0; j < b.size(); ++j)
        if (!d.inserted[j]) kept_b.push_back(b[j]);
    ASSERT_EQ(kept_a, kept_b);
    EXPECT_EQ(kept_a.size(), brute_lcs(a, b));
    EXPECT_FALSE(d.bound_reached);
}

TEST(WordDiff, RandomTextsRebuildAndLineComparisonIsShortest) {
    std::mt19937_64 rng(0xC0FFEE);
    const std::vector<std::string> pieces = {"a", "b", "word", " ", "  ", "\t", "\n", "\r", "\r\n", nbsp, ideo,
                                             emdash, "\xFF", "x y", "\n\n"};
    auto random_text = [&](size_t max_pieces) {
        std::string s;
        for (size_t n = rng() % (max_pieces + 1); n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
    };
    auto mutate = [&](const std::string& s) {
        auto lines = diff::split_lines(s);
        std::string out;
        for (auto line : lines) {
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
        const std::string proposed = rng() % 5 == 0 ? random_text(30) : mutate(original);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        expect_rebuilds(original, proposed, word_diff(original, proposed));

        // The line comparison on its own is a shortest script.
        std::vector<std::string> distinct;
        auto ids = [&](std::string_view text) {
            std::vector<uint32_t> out;
            for (auto line : diff::split_lines(text)) {
                auto it = std::find(distinct.begin(), distinct.end(), line);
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
        const uint32_t alphabet = 1 + static_cast<uint32_t>(rng() % 6);
        std::vector<uint32_t> a(rng() % 25), b(rng() % 25);
        for (auto& t : a) t = static_cast<uint32_t>(rng() % alphabet);
        for (auto& t : b) t = static_cast<uint32_t>(rng() % alphabet);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        expect_shortest(a, b, diff::compare_tokens(a, b));
    }
}

TEST(WordDiff, GivingUpAtTheBoundStillRebuildsBothSides) {
    std::mt19937_64 rng(11);
    std::vector<uint32_t> a(3000), b(3000);
    for (auto& t : a) t = static_cast<uint32_t>(rng() % 4);
    for (auto& t : b) t = static_cast<uint32_t>(rng() % 4);
    auto d = diff::compare_tokens(a, b, 1000);
    EXPECT_TRUE(d.bound_reached);
    std::vector<uint32_t> kept_a, kept_b;
    for (size_t i = 0; i < a.size(); ++i)
        if (!d.deleted[i]) kept_a.push_back(a[i]);
    for (size_t j = 0; j < b.size(); ++j)
        if (!d.inserted[j]) kept_b.push_back(b[j]);
    EXPECT_EQ(kept_a, kept_b);
    EXPECT_TRUE(std::find(d.lumped_old.begin(), d.lumped_old.end(), true) != d.lumped_old.end());
    // Without a bound that matters the same inputs give a shortest script.
    expect_shortest(a, b, diff::compare_tokens(a, b));
}

TEST(WordDiff, BenchmarkCasesStayUnderTheBoundUnlessTheyAreWorstCases) {
    for (const auto& c : bench::diff_cases()) {
        SCOPED_TRACE(c.name);
        diff::DiffStats stats;
        auto spans = word_diff(c.original, c.proposed, &stats);
        expect_rebuilds(c.original, c.proposed, spans);
        if (c.realistic) {
            EXPECT_FALSE(stats.bound_reached);
            EXPECT_LT(stats.line_work + stats.word_work, diff::k_comparison_work_bound / 10);
        }
        if (c.name.find("worst case") != std::string::npos) {
            // Two unrelated one-line texts: the word comparison gives up and shows a whole
            // replacement (the common leading or trailing words stay equal).
            EXPECT_TRUE(stats.bound_reached);
            EXPECT_LE(spans.size(), 4u);
        }
    }
}

TEST(WordDiff, CommandAnswersSpansThroughTheHeadlessApp) {
    test::TempDir home;
    test::Headless app({"--home", home.path().string()});
    Json answer = app.call("diff_agent_change", Json{{"original", "hello world\n"}, {"proposed", "hello there\n"}});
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
    EXPECT_EQ(app.finish(), 0);
}

TEST(WordDiff, SpansJsonIsTheTextOfTheSpansValue) {
    // Every byte JSON escapes, the ones it keeps, characters of every UTF-8 length, and texts that
    // are not UTF-8 (a stray byte, a cut sequence, an overlong form, an encoded surrogate).
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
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
            SCOPED_TRACE(::testing::PrintToString(original) + " -> " + ::testing::PrintToString(proposed));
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
        "a14469aef94fa54b92657088640523e5c9d3aad56cdc38a1d936184cfe70bfc6",
    };
    const auto cases = bench::diff_cases();
    ASSERT_EQ(cases.size(), std::size(known));
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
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
        proposed += i % 7 == 0 ? "line " + n + " \"Q\" back/slash\ttab cafe \xF0\x9F\x98\x81 \x02 end\r\n"
                               : "line " + n + " \"q\" back\\slash\ttab caf\xC3\xA9 \xF0\x9F\x98\x80 \x01 end\n";
    }
    test::TempDir home;
    test::Headless app({"--home", home.path().string()});
    Json answer = app.call("diff_agent_change", Json{{"original", original}, {"proposed", proposed}});
    ASSERT_TRUE(answer["ok"].get<bool>());
    const auto spans = word_diff(original, proposed);
    EXPECT_GT(spans.size(), 20000u);
    EXPECT_EQ(answer["value"], model::to_json(spans));
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace

// The live agent's reading of server-sent events and of the three protocols' answers, streamed
// in pieces cut anywhere or whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "corvane-agent/dialects.h"
#include "corvane-agent/event_stream.h"
#include "provider_wire.h"

using namespace corvane;
using namespace corvane::agent_standin;
using namespace corvane::test;

namespace {

// Feeds the pieces in order to one decoder, so a line or event left half read by one feed has to
// be carried over to the next. The limit of 1 MiB is far above the streams used here, so size
// plays no part in the result.
std::vector<StreamEvent> decode(const std::vector<std::string_view>& pieces) {
    EventStreamDecoder decoder(1 << 20);
    std::vector<StreamEvent> events;
    for (auto piece : pieces) {
        auto fed = decoder.feed(piece, [&](const StreamEvent& e) -> Result<void> {
            events.push_back(e);
            return {};
        });
        // EXPECT and not ASSERT, because gtest's ASSERT macros leave with a plain return and this
        // function has a value to return.
        EXPECT_TRUE(fed.ok()) << fed.error_text();
    }
    return events;
}

// Every way of cutting the text in two, and the text byte by byte.
std::vector<std::vector<std::string_view>> cuts(std::string_view text) {
    std::vector<std::vector<std::string_view>> out;
    // A text of n bytes gives n + 1 splits, the first with an empty head and the last with an
    // empty tail. For "ab" these are "" and "ab", "a" and "b", "ab" and "". The pieces are views
    // into the text, so the caller's string must outlive them.
    for (std::size_t at = 0; at <= text.size(); ++at) out.push_back({text.substr(0, at), text.substr(at)});
    std::vector<std::string_view> bytes;
    for (std::size_t at = 0; at < text.size(); ++at) bytes.push_back(text.substr(at, 1));
    out.push_back(bytes);
    return out;
}

TEST(EventStream, EventsComeOutWholeHoweverTheBytesAreCut) {
    // Line ends are CRLF, then lone CR, then LF. A cut between CR and LF is among those tried, and
    // the LF that comes first in the next piece must not count as another blank line.
    const std::string stream =
        ": comment\r\n"
        "event: first\r\ndata: one\r\ndata:two\r\n\r\n"
        "id: 7\rdata: {\"a\":1}\r\r"
        "event: empty\n\n"  // no data: not an event
        "data\n\n"          // a field without a colon: empty data
        "retry: 10\ndata:  lead\nunknown: x\n\n"
        "data: unfinished";
    for (const auto& pieces : cuts(stream)) {
        auto events = decode(pieces);
        // The four are the two-line event, the one holding JSON, the bare "data" field and "
        // lead". The last line adds none, since no blank line closes it.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].type, "first");
        EXPECT_EQ(events[0].data, "one\ntwo");
        // The type "first" belongs to the event before and must not carry over to this one, which
        // names none.
        EXPECT_EQ(events[1].type, "");
        EXPECT_EQ(events[1].data, "{\"a\":1}");
        EXPECT_EQ(events[2].data, "");
        // Just one space after the colon is dropped, so the second of the two stays in the data.
        EXPECT_EQ(events[3].data, " lead");
    }
}

// Each data line holds ten characters and passes alone under the limit of 16; joined by a newline
// they make 21. The refusal therefore shows that the size is counted over the whole event, across
// feeds.
TEST(EventStream, AnEventOverTheLimitIsRefused) {
    EventStreamDecoder decoder(16);
    auto none = [](const StreamEvent&) -> Result<void> { return {}; };
    EXPECT_TRUE(decoder.feed("data: 0123456789\n", none).ok());
    auto fed = decoder.feed("data: 0123456789\n\n", none);
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error_text(), "an event of the stream is too large");
}

struct DialectCase {
    const char* protocol;
    bool streamed;
};

class DialectReading : public ::testing::TestWithParam<DialectCase> {};

// Text in pieces and two calls, their arguments cut inside keys and values.
const WireAnswer k_answer = {{"Let me ", "look at ", "the draft."},
                             {{"call-a", "read_file", {{"path", "draft.txt"}}},
                              {"call-b", "write_file", {{"path", "notes/today.txt"}, {"content", "Hello, \"World\"\n"}}}}};

TEST_P(DialectReading, TextPiecesAndToolCallsComeBackWhole) {
    const auto& c = GetParam();
    WireAnswer answer = k_answer;
    if (std::string_view(c.protocol) == "gemini") {
        // Without ids in the answer, the reader has to supply its own, which the checks below
        // require to be non-empty and different.
        for (auto& call : answer.calls) call.id.clear();
    }
    const std::string wire = c.streamed ? streamed_answer(c.protocol, answer) : whole_answer(c.protocol, answer);
    // A whole answer gets a single round, in which the pieces go unused and the text is parsed at
    // once. The streamed cuts are views into wire, which lives until the test ends.
    const auto ways = c.streamed ? cuts(wire) : std::vector<std::vector<std::string_view>>{{wire}};
    for (const auto& pieces : ways) {
        // A new dialect, reader and decoder for each cut, so nothing read in one round can help
        // the next.
        auto dialect = make_dialect(c.protocol, "Provider", "system");
        std::vector<std::string> seen;
        auto reader = dialect->reader([&](std::string_view piece) { seen.emplace_back(piece); });
        if (c.streamed) {
            EventStreamDecoder decoder(1 << 20);
            // The reader's result is handed back through the decoder, so a failure in either one
            // shows up as a failed feed.
            for (auto piece : pieces)
                ASSERT_TRUE(decoder.feed(piece, [&](const StreamEvent& e) { return reader->event(e); }).ok());
        } else {
            ASSERT_TRUE(reader->whole(FreeJson::parse(wire)).ok());
        }
        auto reply = reader->finish();
        ASSERT_TRUE(reply.ok()) << reply.error_text();
        EXPECT_EQ(reply->text, "Let me look at the draft.");
        // When streamed, the callback must see the provider's own three pieces, however the bytes
        // were cut; a whole answer reports its text once.
        EXPECT_EQ(seen, c.streamed ? k_answer.text : std::vector<std::string>{"Let me look at the draft."});
        ASSERT_EQ(reply->calls.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(reply->calls[i].name, k_answer.calls[i].name);
            // Compared as parsed JSON, since the arguments come back as text whose spacing is of
            // no interest.
            EXPECT_EQ(FreeJson::parse(reply->calls[i].arguments), to_free(k_answer.calls[i].args));
            EXPECT_FALSE(reply->calls[i].id.empty());
        }
        EXPECT_NE(reply->calls[0].id, reply->calls[1].id);
        if (std::string_view(c.protocol) != "gemini") {
            EXPECT_EQ(reply->calls[1].id, "call-b");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, DialectReading,
                         ::testing::Values(DialectCase{"openai-compatible", true}, DialectCase{"openai-compatible", false},
                                           DialectCase{"anthropic", true}, DialectCase{"anthropic", false},
                                           DialectCase{"gemini", true}, DialectCase{"gemini", false}),
                         [](const auto& info) {
                             std::string name = info.param.protocol;
                             // gtest allows no hyphens in test names, so "openai-compatible"
                             // becomes "openaicompatible", giving "openaicompatibleStreamed" for
                             // the first case.
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + (info.param.streamed ? "Streamed" : "Whole");
                         });

struct EndCase {
    const char* name;
    const char* protocol;
    std::string stream;
    // The exact text expected, whether the failure comes while feeding or on finishing.
    const char* error;
};

// A plain TEST that runs through its own table. The parameterized tests are registered as
// Protocols/DialectReading, so the two don't share a suite.
TEST(DialectReading, AnswersThatEndBadlySayHow) {
    const EndCase cases[] = {
        {"openai cut short", "openai-compatible", sse({{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "Hal"}}}}})}}),
         "Provider ended its answer before it was complete"},
        {"openai error chunk", "openai-compatible", sse({{"error", {{"message", "Rate limit\nreached"}}}}),
         "Provider reported an error: Rate limit reached"},
        {"anthropic error event", "anthropic",
         sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}, "error"),
         "Provider reported an error: Overloaded"},
        {"anthropic cut short", "anthropic", sse({{"type", "message_start"}, {"message", Json::object()}}, "message_start"),
         "Provider ended its answer before it was complete"},
        {"gemini blocked", "gemini", sse({{"promptFeedback", {{"blockReason", "SAFETY"}}}}), "Provider blocked the request (SAFETY)"},
        {"gemini nothing", "gemini", sse({{"candidates", Json::array({{{"finishReason", "RECITATION"}}})}}),
         "Provider ended the answer without a result (RECITATION)"},
        {"not json", "gemini", "data: {\"candidates\":\n\n", "Provider returned an invalid response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialect = make_dialect(c.protocol, "Provider", "system");
        auto reader = dialect->reader([](std::string_view) {});
        EventStreamDecoder decoder(1 << 20);
        auto fed = decoder.feed(c.stream, [&](const StreamEvent& e) { return reader->event(e); });
        // An answer may fail while its events are read or only in finish(), which is where a
        // missing end can be noticed. Either message is taken, and finish() is called only if the
        // feed went well.
        std::string error = fed.ok() ? "" : fed.error_text();
        if (fed.ok()) {
            auto reply = reader->finish();
            ASSERT_FALSE(reply.ok());
            error = reply.error_text();
        }
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace

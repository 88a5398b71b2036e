/*
 * Turns a protocol-neutral answer into the bytes a provider would send, so that one expected
 * result can be checked against each protocol. A WireAnswer goes through streamed_answer or
 * whole_answer, which choose the shape by protocol name: "anthropic", "gemini", and the OpenAI
 * shape for any other name. Both forms carry the same text and calls, and differ in how these are
 * divided up. For tests that go over HTTP, answer_reply wraps either form in a scripted reply for
 * the loopback server, with the streamed one split again into small chunks.
 */
#pragma once
// Provider answers as the three protocols send them, streamed (server-sent events, each tool
// call's arguments cut into pieces) or whole, for the live agent's tests.
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "support/loopback_server.h"

namespace corvane::test {

struct WireCall {
    std::string id;  // empty: the answer gives none (Gemini's usual calls)
    std::string name;
    Json args;
};

// One answer: its text in pieces, then its tool calls.
struct WireAnswer {
    // Each piece becomes one event when streamed, so these boundaries are what a reader's text
    // callback can be checked against.
    std::vector<std::string> text;
    std::vector<WireCall> calls;
};

inline std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

// The arguments' JSON text in three pieces, cut inside keys and values.
inline std::vector<std::string> argument_pieces(const Json& args) {
    std::string text = dump(args);
    // The division rounds down and the last piece takes the rest. {"path":"draft.txt"} has 20
    // bytes, so the pieces have 6, 6 and 8: {"path then ":"dra then ft.txt"}. A text as short as
    // {} gives two empty pieces and then all of it.
    std::size_t third = text.size() / 3;
    return {text.substr(0, third), text.substr(third, third), text.substr(2 * third)};
}

inline std::string sse(const Json& data, const std::string& type = "") {
    // One data line is enough, because JSON escapes newlines inside strings. The blank line at the
    // end is what completes the event; without a type, the event line is left out.
    return (type.empty() ? std::string() : "event: " + type + "\n") + "data: " + dump(data) + "\n\n";
}

inline std::string streamed_answer(std::string_view protocol, const WireAnswer& answer) {
    std::string out;
    if (protocol == "anthropic") {
        out += sse({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", Json::array()}}}},
                   "message_start");
        // Text and calls share one count of blocks. With text and two calls the indexes are 0, 1
        // and 2; without text the first call has 0.
        int index = 0;
        if (!answer.text.empty()) {
            out += sse({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}},
                       "content_block_start");
            // A comment between events, which the reader must pass over without losing the open
            // block.
            out += ": keep-alive\n\n";
            for (const auto& piece : answer.text)
                out += sse({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}},
                           "content_block_delta");
            out += sse({{"type", "content_block_stop"}, {"index", index}}, "content_block_stop");
            ++index;
        }
        for (const auto& call : answer.calls) {
            // The block opens with the id, the name and an empty input; the real arguments follow
            // as pieces of JSON text that mean something only once joined.
            out += sse({{"type", "content_block_start"},
                        {"index", index},
                        {"content_block", {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", Json::object()}}}},
                       "content_block_start");
            for (const auto& piece : argument_pieces(call.args))
                out += sse({{"type", "content_block_delta"},
                            {"index", index},
                            {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}},
                           "content_block_delta");
            out += sse({{"type", "content_block_stop"}, {"index", index}}, "content_block_stop");
            ++index;
        }
        out += sse({{"type", "message_delta"}, {"delta", {{"stop_reason", answer.calls.empty() ? "end_turn" : "tool_use"}}}},
                   "message_delta");
        out += sse({{"type", "message_stop"}}, "message_stop");
    } else if (protocol == "gemini") {
        for (const auto& piece : answer.text)
            out += sse({{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", piece}}})}}}}})}});
        for (const auto& call : answer.calls) {
            // The arguments go out as a JSON object in a single event, so for this protocol
            // argument_pieces isn't used.
            Json function = {{"name", call.name}, {"args", call.args}};
            if (!call.id.empty()) function["id"] = call.id;
            out += sse({{"candidates",
                         Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"functionCall", function}}})}}}}})}});
        }
        // The closing event has no parts, only the finish reason and a usage count, so a reader
        // must accept an event that adds no content.
        out += sse({{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array()}}}, {"finishReason", "STOP"}}})},
                    {"usageMetadata", {{"totalTokenCount", 42}}}});
    } else {
        for (const auto& piece : answer.text)
            out += sse({{"choices", Json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}});
        // Counts the calls alone, so the first is 0 even after text, unlike the block index above.
        int index = 0;
        for (const auto& call : answer.calls) {
            // Only this first fragment has the id and the name. The later ones carry just the
            // index and a piece of the arguments, so the index is what ties them to their call.
            out += sse({{"choices", Json::array({{{"index", 0},
                                                  {"delta", {{"tool_calls", Json::array({{{"index", index},
                                                                                          {"id", call.id},
                                                                                          {"type", "function"},
                                                                                          {"function", {{"name", call.name}, {"arguments", ""}}}}})}}}}})}});
            for (const auto& piece : argument_pieces(call.args))
                out += sse({{"choices", Json::array({{{"index", 0},
                                                      {"delta", {{"tool_calls", Json::array({{{"index", index},
                                                                                              {"function", {{"arguments", piece}}}}})}}}}})}});
            ++index;
        }
        out += sse({{"choices", Json::array({{{"index", 0}, {"delta", Json::object()},
                                              {"finish_reason", answer.calls.empty() ? "stop" : "tool_calls"}}})}});
        // Written by hand because [DONE] isn't JSON, and sse() would dump it as a quoted string.
        out += "data: [DONE]\n\n";
    }
    return out;
}

inline std::string whole_answer(std::string_view protocol, const WireAnswer& answer) {
    // The pieces' boundaries are lost here, so a reader of a whole answer sees the text as one.
    const std::string text = joined(answer.text);
    if (protocol == "anthropic") {
        Json content = Json::array();
        if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
        for (const auto& call : answer.calls)
            content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.args}});
        return dump(Json{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", content},
                         {"stop_reason", answer.calls.empty() ? "end_turn" : "tool_use"}});
    }
    if (protocol == "gemini") {
        Json parts = Json::array();
        if (!text.empty()) parts.push_back({{"text", text}});
        for (const auto& call : answer.calls) {
            Json function = {{"name", call.name}, {"args", call.args}};
            if (!call.id.empty()) function["id"] = call.id;
            parts.push_back({{"functionCall", function}});
        }
        return dump(Json{{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}})}});
    }
    // An answer with calls alone has null content here, where the other two protocols leave the
    // text part out.
    Json message = {{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}};
    if (!answer.calls.empty()) {
        Json calls = Json::array();
        // The arguments are dumped to a string inside the JSON, so a reader has to parse them a
        // second time; the other two protocols nest them as an object.
        for (const auto& call : answer.calls)
            calls.push_back({{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", dump(call.args)}}}});
        message["tool_calls"] = calls;
    }
    return dump(Json{{"choices", Json::array({{{"index", 0}, {"message", message},
                                               {"finish_reason", answer.calls.empty() ? "stop" : "tool_calls"}}})}});
}

// A streamed answer sent in HTTP chunks of `piece` bytes, so chunks end inside lines and events.
inline ScriptedReply streamed_reply(const std::string& body, std::size_t piece = 7) {
    ScriptedReply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
    reply.framing = ScriptedReply::Framing::Chunked;
    // The last chunk may be shorter: 16 bytes in pieces of 7 give 7, 7 and 2. An empty body gives
    // no chunks. A piece of 0 would never move on, so it must be at least 1.
    for (std::size_t at = 0; at < body.size(); at += piece) reply.chunks.push_back(body.substr(at, piece));
    return reply;
}

// The same answer in either form, so a test can switch between them with one flag; the streamed
// form uses the default chunk size.
inline ScriptedReply answer_reply(std::string_view protocol, const WireAnswer& answer, bool streamed) {
    if (streamed) return streamed_reply(streamed_answer(protocol, answer));
    return ScriptedReply::json(200, whole_answer(protocol, answer));
}

}  // namespace corvane::test

/*
 * Translates one tool-using conversation into OpenAI-compatible, Anthropic or Gemini requests and
 * reads the answers back into a common Reply. A Dialect holds the history; for each step its body
 * serializes that history with the tool table, and its reader makes a new AnswerReader. The reader
 * is given either a run of event calls or one whole call, gathers text and tool calls, and finish
 * turns them into the Reply. The Reply's entry must join the history before add_results, because
 * results point back at its calls. The OpenAI and Gemini readers count generated ids in their
 * dialect by reference, so they must not outlive it.
 */
#include "dialects.h"

#include <map>
#include <optional>

#include "ai/model_config.h"
#include "ai/provider_protocol.h"
#include "lib/utf8.h"

namespace corvane::agent_standin {

namespace {

// One tool offered to the model; with_content decides whether its schema also demands a "content"
// argument beside "path".
struct ToolSpec {
    const char* name;
    const char* description;
    bool with_content;
};

// All three dialects offer this table. The names must match the comparisons in the session's
// run_tool in live.cpp: a name listed here without a branch there is answered with "Unknown tool".
constexpr ToolSpec k_tools[] = {
    {"list_files", "List the entries of a directory (\".\" for the root).", false},
    {"read_file", "Read a text file.", false},
    {"write_file", "Create or replace a file with the given content.", true},
    {"delete_file", "Delete a file.", false},
};

// The JSON schema of a tool's arguments.
FreeJson parameters(const ToolSpec& tool) {
    FreeJson properties = FreeJson::object();
    properties["path"] = {{"type", "string"}, {"description", "Path relative to the working copy"}};
    // The required list grows together with the properties, so write_file ends with
    // ["path","content"] and the other tools keep ["path"].
    FreeJson required = FreeJson::array({"path"});
    if (tool.with_content) {
        properties["content"] = {{"type", "string"}, {"description", "The whole new content of the file"}};
        required.push_back("content");
    }
    return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

// Null stands for a missing key, a value of another type and a non-object alike, so callers need
// no checks of their own. The pointer refers into the given object and is valid only while that
// object lives unchanged.
const std::string* string_member(const FreeJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Unlike string_member this does not look at the value's type: a key holding JSON null gives a
// non-null pointer, which is why callers test the type themselves.
const FreeJson* member(const FreeJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The arguments as an object for the history; an unreadable text becomes an empty object (the
// tool has already told the model so).
FreeJson arguments_object(const std::string& text) {
    if (text.empty()) return FreeJson::object();
    try {
        FreeJson value = FreeJson::parse(text);
        // Valid JSON that is not an object, such as [1], falls through to the empty object as
        // well.
        if (value.is_object()) return value;
    } catch (...) {
    }
    return FreeJson::object();
}

// Shared by the readers: parsing, the provider's reported errors and the texts of failures.
class ReaderBase : public AnswerReader {
public:
    ReaderBase(std::string label, TextSink sink) : m_label(std::move(label)), m_sink(std::move(sink)) {}

protected:

    // Turns the parser's exceptions into an Error, so that broken provider data ends the answer
    // through the Result path instead of unwinding through the stream loop.
    Result<FreeJson> parse(const std::string& data) const {
        try {
            return FreeJson::parse(data);
        } catch (...) {
            return invalid();
        }
    }
    Error invalid() const { return Error(m_label + " returned an invalid response"); }
    Error incomplete() const { return Error(m_label + " ended its answer before it was complete"); }
    // An answer that reports an error instead of content.
    Result<void> reported_error(const FreeJson& value) const {
        const FreeJson* error = member(value, "error");
        // An "error" key that holds null counts as no error.
        if (!error || error->is_null()) return {};
        std::string message = provider_message(value);
        return Error(m_label + " reported an error" + (message.empty() ? std::string() : ": " + message));
    }
    // Keeps the piece for the reply and relays it at once. Empty pieces stop here, because the
    // session announces "responding" on the first piece its sink receives.
    void text(std::string_view piece) {
        if (piece.empty()) return;
        m_text += piece;
        m_sink(piece);
    }

    std::string m_label;
    TextSink m_sink;
    std::string m_text;
};

// OpenAI-compatible chat completions.

class OpenAiReader : public ReaderBase {
public:
    OpenAiReader(std::string label, TextSink sink, int& generated_ids)
        : ReaderBase(std::move(label), std::move(sink)), m_generated_ids(generated_ids) {}

    Result<void> event(const StreamEvent& event) override {
        // The end marker is not JSON, so it has to be caught before the parse, which would refuse
        // it.
        if (event.data == "[DONE]") {
            m_ended = true;
            return {};
        }
        FreeJson chunk = TRY(parse(event.data));
        // Checked before the choices: an error chunk without choices would otherwise pass as a
        // harmless one and its message would be lost.
        TRY(reported_error(chunk));
        const FreeJson* choices = member(chunk, "choices");
        if (!choices || !choices->is_array()) return {};  // a chunk of usage figures, say
        for (const auto& choice : *choices) {
            // Just the first choice is read; mixing in another would interleave two answers. A
            // choice without an index counts as the first.
            if (auto index = member(choice, "index"); index && index->is_number_integer() && index->get<int>() != 0)
                continue;
            if (const FreeJson* delta = member(choice, "delta")) {
                if (const std::string* piece = string_member(*delta, "content")) text(*piece);
                if (const FreeJson* calls = member(*delta, "tool_calls"); calls && calls->is_array())
                    for (const auto& call : *calls) call_piece(call);
            }
            // A null finish_reason, as sent while the answer is still running, is not a string and
            // leaves the answer open. A string is enough to end it, so a stream that lacks [DONE]
            // can still finish.
            if (string_member(choice, "finish_reason")) m_ended = true;
        }
        return {};
    }

    Result<void> whole(const FreeJson& answer) override {
        TRY(reported_error(answer));
        const FreeJson* choices = member(answer, "choices");
        if (!choices || !choices->is_array() || choices->empty()) return invalid();
        const FreeJson* message = member(choices->front(), "message");
        if (!message || !message->is_object()) return invalid();
        if (const std::string* content = string_member(*message, "content")) text(*content);
        if (const FreeJson* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
            for (const auto& call : *calls) {
                // The size is taken before the new entry is inserted, so calls are numbered by
                // position: the first gets 0, the second 1.
                ToolCall& kept = m_calls[static_cast<int>(m_calls.size())];
                if (const std::string* id = string_member(call, "id")) kept.id = *id;
                const FreeJson* function = member(call, "function");
                if (const std::string* name = function ? string_member(*function, "name") : nullptr) kept.name = *name;
                if (const std::string* args = function ? string_member(*function, "arguments") : nullptr)
                    kept.arguments = *args;
            }
        }
        // A whole answer has arrived complete by definition, so no finish_reason is asked for.
        m_ended = true;
        return {};
    }

    Result<Reply> finish() override {
        if (!m_ended) return incomplete();
        Reply reply;
        reply.text = m_text;
        FreeJson calls = FreeJson::array();
        // The map runs in index order, so calls come out in the model's order even if their pieces
        // arrived interleaved.
        for (auto& [index, call] : m_calls) {
            if (call.id.empty()) {
                // The id is written into the kept call before both the history entry and
                // reply.calls are built from it, so the later tool message names the same id. The
                // counter lives in the dialect and is raised first: a session's first generated id
                // is call_1, and the next answer goes on from there.
                call.id = "call_" + std::to_string(++m_generated_ids);
                call.generated_id = true;
            }
            calls.push_back({{"id", call.id}, {"type", "function"},
                             {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
            reply.calls.push_back(call);
        }
        // An answer made of calls alone has null content, and tool_calls is left out altogether
        // when there are none rather than sent as an empty list.
        reply.entry = {{"role", "assistant"}, {"content", m_text.empty() ? FreeJson(nullptr) : FreeJson(m_text)}};
        if (!calls.empty()) reply.entry["tool_calls"] = std::move(calls);
        return reply;
    }

private:
    // One piece of a streamed call: the first piece of a call brings its index, id and name, the
    // later ones more of its arguments.
    void call_piece(const FreeJson& piece) {
        // A given index wins. Without one, a piece with an id opens a new call after the highest
        // index, and a piece without an id continues the last call. With call 0 held, a piece with
        // an id goes to 1, and a following bare piece of arguments goes to 1 too. With no call
        // held yet, either kind starts at 0.
        int index;
        if (const FreeJson* given = member(piece, "index"); given && given->is_number_integer())
            index = given->get<int>();
        else if (string_member(piece, "id") || m_calls.empty())
            index = m_calls.empty() ? 0 : m_calls.rbegin()->first + 1;
        else
            index = m_calls.rbegin()->first;
        ToolCall& call = m_calls[index];
        // The first id and name that arrive are kept, so a provider repeating them in later pieces
        // changes nothing. Arguments are appended instead: {"pa and th":"a"} become {"path":"a"},
        // and neither half could be parsed alone.
        if (const std::string* id = string_member(piece, "id"); id && call.id.empty()) call.id = *id;
        if (const FreeJson* function = member(piece, "function")) {
            if (const std::string* name = string_member(*function, "name"); name && call.name.empty()) call.name = *name;
            if (const std::string* args = string_member(*function, "arguments")) call.arguments += *args;
        }
    }

    int& m_generated_ids;
    std::map<int, ToolCall> m_calls;
    bool m_ended = false;
};

// The history holds user, assistant and tool messages but not the system prompt, which body puts
// in front. Cutting the history back to length 0 therefore does not lose the prompt.
class OpenAiDialect : public Dialect {
public:
    using Dialect::Dialect;

    void add_user(const std::string& text) override { m_history.push_back({{"role", "user"}, {"content", text}}); }

    void add_results(const std::vector<ToolResult>& results) override {
        // Each result is a message of its own, tied to its call by id. The message has no error
        // flag, so a failure shows in its text alone.
        for (const auto& result : results)
            m_history.push_back({{"role", "tool"}, {"tool_call_id", result.call.id}, {"content", result.text}});
    }

    Result<std::string> url(const std::string& base_url, const std::string&) const override {
        return ai::endpoint(base_url, "chat/completions");
    }

    std::string body(const std::string& model) const override {
        // The system message is built anew for each request and must stay first; the history
        // follows it in order.
        FreeJson messages = FreeJson::array({{{"role", "system"}, {"content", m_system}}});
        for (const auto& entry : m_history) messages.push_back(entry);
        FreeJson tools = FreeJson::array();
        for (const auto& tool : k_tools)
            tools.push_back({{"type", "function"},
                             {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", parameters(tool)}}}});
        FreeJson body = FreeJson::object();
        body["messages"] = std::move(messages);
        body["model"] = model;
        body["stream"] = true;
        body["tools"] = std::move(tools);
        return dump(body);
    }

    std::unique_ptr<AnswerReader> reader(TextSink sink) override {
        // The reader gets the dialect's own counter, not a copy; with a copy, each answer would
        // start again at call_1 and ids in the history would repeat.
        return std::make_unique<OpenAiReader>(m_label, std::move(sink), m_generated_ids);
    }
};

// Anthropic Messages.

class AnthropicReader : public ReaderBase {
public:
    using ReaderBase::ReaderBase;

    // Acts on the "type" inside the data, not on the event name of the stream. Types without a
    // branch here, such as ping, are passed over without error.
    Result<void> event(const StreamEvent& event) override {
        FreeJson data = TRY(parse(event.data));
        TRY(reported_error(data));
        const std::string* type = string_member(data, "type");
        if (!type) return {};
        if (*type == "content_block_start") {
            const FreeJson* block = member(data, "content_block");
            if (!block) return invalid();
            // Blocks are kept by index, and the start event gives a block its type. A text delta
            // for a block whose start never came finds an empty type and is dropped.
            Block& kept = m_blocks[index_of(data)];
            if (const std::string* kind = string_member(*block, "type")) kept.type = *kind;
            if (const std::string* id = string_member(*block, "id")) kept.id = *id;
            if (const std::string* name = string_member(*block, "name")) kept.name = *name;
            if (kept.type == "text")
                if (const std::string* piece = string_member(*block, "text")) append_text(kept, *piece);
        } else if (*type == "content_block_delta") {
            const FreeJson* delta = member(data, "delta");
            if (!delta) return invalid();
            Block& kept = m_blocks[index_of(data)];
            if (const std::string* piece = string_member(*delta, "text"); piece && kept.type == "text")
                append_text(kept, *piece);
            // These are fragments of JSON text, not JSON values, so they are joined as strings and
            // not parsed before finish.
            if (const std::string* json = string_member(*delta, "partial_json")) kept.json += *json;
        } else if (*type == "message_delta") {
            if (const FreeJson* delta = member(data, "delta"))
                if (const std::string* reason = string_member(*delta, "stop_reason")) m_stop_reason = *reason;
        } else if (*type == "message_stop") {
            m_ended = true;
        }
        return {};
    }

    Result<void> whole(const FreeJson& answer) override {
        TRY(reported_error(answer));
        const FreeJson* content = member(answer, "content");
        if (!content || !content->is_array()) return invalid();
        int index = 0;
        for (const auto& block : *content) {
            // The array position serves as the index that a stream would have given, so finish
            // treats both forms alike.
            Block& kept = m_blocks[index++];
            if (const std::string* kind = string_member(block, "type")) kept.type = *kind;
            if (const std::string* id = string_member(block, "id")) kept.id = *id;
            if (const std::string* name = string_member(block, "name")) kept.name = *name;
            if (const std::string* piece = string_member(block, "text"); piece && kept.type == "text")
                append_text(kept, *piece);
            // The input came as a value and is turned back into text, the form in which streamed
            // fragments are collected and in which ToolCall hands arguments on.
            if (const FreeJson* input = member(block, "input")) kept.json = dump(*input);
        }
        if (const std::string* reason = string_member(answer, "stop_reason")) m_stop_reason = *reason;
        m_ended = true;
        return {};
    }

    Result<Reply> finish() override {
        // Either sign of the end will do: message_stop, or a stop reason, which arrives just
        // before it. With neither, the connection closed early and the partial text must not pass
        // as an answer.
        if (!m_ended && !m_stop_reason) return incomplete();
        Reply reply;
        reply.text = m_text;
        FreeJson content = FreeJson::array();
        for (auto& [index, block] : m_blocks) {
            // Empty text blocks and blocks of other types stay out of the history entry, since the
            // Messages API refuses empty text.
            if (block.type == "text" && !block.text.empty()) {
                content.push_back({{"type", "text"}, {"text", block.text}});
            } else if (block.type == "tool_use") {
                // A call without arguments streams no fragments, so its empty text becomes "{}".
                // Other text is handed on as written, even when broken, and run_tool then reports
                // that it is not JSON; the history gets an object in either case, as the protocol
                // demands for "input".
                ToolCall call{block.id, block.name, block.json.empty() ? "{}" : block.json};
                content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name},
                                   {"input", arguments_object(call.arguments)}});
                reply.calls.push_back(std::move(call));
            }
        }
        reply.entry = {{"role", "assistant"}, {"content", std::move(content)}};
        return reply;
    }

private:
    // One content block under construction. Text blocks fill text; tool_use blocks fill id, name
    // and json, the argument text gathered so far.
    struct Block {
        std::string type;
        std::string text;
        std::string id;
        std::string name;
        std::string json;
    };

    static int index_of(const FreeJson& data) {
        const FreeJson* index = member(data, "index");
        return index && index->is_number_integer() ? index->get<int>() : 0;
    }
    // Text is kept twice on purpose: per block for the history entry, which preserves the block
    // borders, and through text() for the sink and the joined reply.
    void append_text(Block& block, const std::string& piece) {
        block.text += piece;
        text(piece);
    }

    std::map<int, Block> m_blocks;
    // finish tests whether a reason came, not which one, so an answer cut off at the token limit
    // still yields a Reply.
    std::optional<std::string> m_stop_reason;
    bool m_ended = false;
};

class AnthropicDialect : public Dialect {
public:
    using Dialect::Dialect;

    void add_user(const std::string& text) override { m_history.push_back({{"role", "user"}, {"content", text}}); }

    // All results of a step go into a single user message, because the protocol expects the
    // message after a tool_use turn to answer all of its calls together.
    void add_results(const std::vector<ToolResult>& results) override {
        FreeJson content = FreeJson::array();
        for (const auto& result : results)
            content.push_back({{"type", "tool_result"}, {"tool_use_id", result.call.id}, {"content", result.text},
                               {"is_error", result.is_error}});
        m_history.push_back({{"role", "user"}, {"content", std::move(content)}});
    }

    Result<std::string> url(const std::string& base_url, const std::string&) const override {
        return ai::endpoint(base_url, "messages");
    }

    std::string body(const std::string& model) const override {
        FreeJson tools = FreeJson::array();
        for (const auto& tool : k_tools)
            tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", parameters(tool)}});
        FreeJson body = FreeJson::object();
        // The Messages API requires max_tokens in every request.
        body["max_tokens"] = ai::k_output_token_limit;
        body["messages"] = m_history;
        body["model"] = model;
        body["stream"] = true;
        // The system prompt is a field beside the messages; this protocol has no system role at
        // the head of the list.
        body["system"] = m_system;
        body["tools"] = std::move(tools);
        return dump(body);
    }

    std::unique_ptr<AnswerReader> reader(TextSink sink) override {
        return std::make_unique<AnthropicReader>(m_label, std::move(sink));
    }
};

// Gemini generateContent.

class GeminiReader : public ReaderBase {
public:
    GeminiReader(std::string label, TextSink sink, int& generated_ids)
        : ReaderBase(std::move(label), std::move(sink)), m_generated_ids(generated_ids) {}

    // Each event is a complete response object holding the next parts. There is no end marker, so
    // completeness is judged by finishReason alone.
    Result<void> event(const StreamEvent& event) override {
        FreeJson data = TRY(parse(event.data));
        return response(data);
    }

    // A whole answer is one response, or the list of a stream's responses.
    Result<void> whole(const FreeJson& answer) override {
        if (!answer.is_array()) return response(answer);
        for (const auto& item : answer) TRY(response(item));
        return {};
    }

    Result<Reply> finish() override {
        // A refused prompt yields a block reason and no finish reason, so it is named first;
        // without it the answer simply broke off.
        if (!m_finish_reason) {
            if (!m_block_reason.empty()) return Error(m_label + " blocked the request (" + m_block_reason + ")");
            return incomplete();
        }
        // A reason other than STOP is an error only when nothing came of the answer: MAX_TOKENS
        // after some text still gives a Reply, while MAX_TOKENS with neither text nor calls fails.
        // STOP with nothing gives an empty Reply.
        if (m_text.empty() && m_calls.empty() && *m_finish_reason != "STOP")
            return Error(m_label + " ended the answer without a result (" + *m_finish_reason + ")");
        Reply reply;
        reply.text = m_text;
        reply.calls = m_calls;
        reply.entry = {{"role", "model"}, {"parts", m_parts}};
        return reply;
    }

private:
    Result<void> response(const FreeJson& data) {
        TRY(reported_error(data));
        // The reason is only remembered here; finish decides whether it matters, once it is known
        // that no finish reason followed.
        if (const FreeJson* feedback = member(data, "promptFeedback"))
            if (const std::string* reason = string_member(*feedback, "blockReason")) m_block_reason = *reason;
        const FreeJson* candidates = member(data, "candidates");
        // A response without candidates, or with an empty list, may carry just usage figures or
        // the prompt feedback, so it is no failure.
        if (!candidates) return {};
        if (!candidates->is_array()) return invalid();
        if (candidates->empty()) return {};
        const FreeJson& candidate = candidates->front();
        if (const FreeJson* content = member(candidate, "content")) {
            if (const FreeJson* parts = member(*content, "parts"); parts && parts->is_array())
                for (const auto& part : *parts) TRY(add_part(part));
        }
        if (const std::string* reason = string_member(candidate, "finishReason")) m_finish_reason = *reason;
        return {};
    }

    // Every part goes back into the history as it came (a thought signature with it), but the
    // plain text pieces of one answer are joined into one part.
    Result<void> add_part(const FreeJson& part) {
        if (!part.is_object()) return invalid();
        // Thought text is neither shown nor added to the reply, yet its part is still stored below
        // for the history.
        const FreeJson* thought = member(part, "thought");
        const bool is_thought = thought && thought->is_boolean() && thought->get<bool>();
        if (const std::string* piece = string_member(part, "text"); piece && !is_thought) {
            text(*piece);
            // Both parts must have "text" as their sole member. {"text":"Hel"} and {"text":"lo"}
            // become one part "Hello", whereas a part with a signature beside its text has two
            // members and stays separate, so the signature keeps the exact part it came with. The
            // piece has already reached the sink above, so returning early loses nothing.
            if (part.size() == 1 && !m_parts.empty() && m_parts.back().size() == 1 && m_parts.back().contains("text")) {
                m_parts.back()["text"] = m_parts.back()["text"].get<std::string>() + *piece;
                return {};
            }
        }
        if (const FreeJson* function = member(part, "functionCall")) {
            ToolCall call;
            if (const std::string* name = string_member(*function, "name")) call.name = *name;
            if (const std::string* id = string_member(*function, "id")) {
                call.id = *id;
            } else {
                // The generated id goes into the ToolCall but not into the stored part, which
                // stays as the provider sent it; the flag tells add_results to leave the id out
                // again.
                call.id = "call_" + std::to_string(++m_generated_ids);
                call.generated_id = true;
            }
            const FreeJson* args = member(*function, "args");
            call.arguments = args ? dump(*args) : "{}";
            m_calls.push_back(std::move(call));
        }
        m_parts.push_back(part);
        return {};
    }

    int& m_generated_ids;
    FreeJson m_parts = FreeJson::array();
    std::vector<ToolCall> m_calls;
    std::optional<std::string> m_finish_reason;
    std::string m_block_reason;
};

class GeminiDialect : public Dialect {
public:
    using Dialect::Dialect;

    void add_user(const std::string& text) override {
        m_history.push_back({{"role", "user"}, {"parts", FreeJson::array({{{"text", text}}})}});
    }

    void add_results(const std::vector<ToolResult>& results) override {
        FreeJson parts = FreeJson::array();
        for (const auto& result : results) {
            // The key inside "response" tells success from failure: {"content": text} or {"error":
            // text}.
            FreeJson response = {{"name", result.call.name},
                                 {"response", {{result.is_error ? "error" : "content", result.text}}}};
            // An id the agent made up is unknown to the provider and absent from the call in the
            // history, so such a result is matched by name instead.
            if (!result.call.generated_id) response["id"] = result.call.id;
            parts.push_back({{"functionResponse", std::move(response)}});
        }
        m_history.push_back({{"role", "user"}, {"parts", std::move(parts)}});
    }

    Result<std::string> url(const std::string& base_url, const std::string& model) const override {
        std::string url = TRY(ai::endpoint(base_url, "models"));
        url += '/';
        // The model is named in the path rather than in the body, and the method suffix is encoded
        // together with it as one segment.
        url += ai::encode_path_segment(model + ":streamGenerateContent");
        // Without alt=sse this method answers with a JSON array instead of server-sent events;
        // that array is the list form whole accepts.
        url += "?alt=sse";
        return url;
    }

    std::string body(const std::string&) const override {
        FreeJson declarations = FreeJson::array();
        for (const auto& tool : k_tools)
            declarations.push_back({{"name", tool.name}, {"description", tool.description}, {"parameters", parameters(tool)}});
        FreeJson body = FreeJson::object();
        body["contents"] = m_history;
        body["generationConfig"] = {{"maxOutputTokens", ai::k_output_token_limit}, {"temperature", 0.2}};
        body["systemInstruction"] = {{"parts", FreeJson::array({{{"text", m_system}}})}};
        body["tools"] = FreeJson::array({{{"functionDeclarations", std::move(declarations)}}});
        return dump(body);
    }

    std::unique_ptr<AnswerReader> reader(TextSink sink) override {
        return std::make_unique<GeminiReader>(m_label, std::move(sink), m_generated_ids);
    }
};

}  // namespace

// A protocol that is neither Anthropic nor Gemini gets the OpenAI-compatible dialect, so an
// unknown name is not reported as an error.
std::unique_ptr<Dialect> make_dialect(std::string_view protocol, std::string label, std::string system_prompt) {
    if (protocol == ai::k_protocol_anthropic)
        return std::make_unique<AnthropicDialect>(std::move(label), std::move(system_prompt));
    if (protocol == ai::k_protocol_gemini) return std::make_unique<GeminiDialect>(std::move(label), std::move(system_prompt));
    return std::make_unique<OpenAiDialect>(std::move(label), std::move(system_prompt));
}

// Accepts "error" as a plain string or as an object with a "message"; other shapes give an empty
// string, and callers then show their own text alone.
std::string provider_message(const FreeJson& answer) {
    const FreeJson* error = member(answer, "error");
    // Gemini's stream may wrap its answer in a list.
    if (!error && answer.is_array() && !answer.empty()) error = member(answer.front(), "error");
    const std::string* text = nullptr;
    if (error && error->is_string()) text = &error->get_ref<const std::string&>();
    else if (error) text = string_member(*error, "message");
    if (!text) return {};
    constexpr std::size_t k_limit = 500;
    std::string out;
    for (char ch : *text) {
        // Where char is signed, bytes of a UTF-8 sequence are negative: 0xC3 would be -61, pass
        // the test for < 0x20 and be blanked. The unsigned value prevents that.
        auto c = static_cast<unsigned char>(ch);
        out += (c < 0x20 || c == 0x7f) ? ' ' : ch;
    }
    if (out.size() > k_limit) {
        // The limit counts bytes, and out[500] exists because the text is longer. If a three-byte
        // character starts at 499, out[500] is a continuation byte, so cut moves to 499 and the
        // whole character is dropped.
        std::size_t cut = k_limit;
        // Never split a UTF-8 sequence.
        while (cut > 0 && utf8::is_continuation(out[cut])) --cut;
        out.resize(cut);
        out += "…";
    }
    return out;
}

}  // namespace corvane::agent_standin

#pragma once
// The live agent's side of the three provider protocols: the conversation kept in each
// protocol's own shape, the request of its next step (tools offered, answer asked as a stream)
// and the reading of the answer, streamed (server-sent events) or whole. Tool calls streamed in
// pieces are put back together before they are handed out. Used from one thread at a time.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event_stream.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane::agent_standin {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text, as the model wrote it
    bool generated_id = false;  // the provider gave none; the agent named it
};

struct ToolResult {
    ToolCall call;
    std::string text;
    bool is_error = false;
};

// What the model said in one answer.
struct Reply {
    std::string text;
    std::vector<ToolCall> calls;
    FreeJson entry;  // the answer as the protocol's own history entry
};

// Receives each piece of answer text as it arrives.
using TextSink = std::function<void(std::string_view)>;

class AnswerReader {
public:
    virtual ~AnswerReader() = default;
    // One event of a streamed answer.
    virtual Result<void> event(const StreamEvent& event) = 0;
    // An answer that came whole (the provider did not stream).
    virtual Result<void> whole(const FreeJson& answer) = 0;
    // The reply, once the answer has ended; fails when it ended before it was complete.
    virtual Result<Reply> finish() = 0;
};

class Dialect {
public:
    // `label` names the provider in failure texts.
    Dialect(std::string label, std::string system_prompt)
        : m_label(std::move(label)), m_system(std::move(system_prompt)) {}
    virtual ~Dialect() = default;

    const std::string& label() const { return m_label; }

    virtual void add_user(const std::string& text) = 0;
    virtual void add_reply(const Reply& reply) { m_history.push_back(reply.entry); }
    virtual void add_results(const std::vector<ToolResult>& results) = 0;
    // The history's length, and cutting it back to an earlier length.
    std::size_t size() const { return m_history.size(); }
    void truncate(std::size_t size) { m_history.get_ref<FreeJson::array_t&>().resize(size); }

    // The request URL of the next step, from a validated base URL; it carries no key.
    virtual Result<std::string> url(const std::string& base_url, const std::string& model) const = 0;
    virtual std::string body(const std::string& model) const = 0;
    virtual std::unique_ptr<AnswerReader> reader(TextSink sink) = 0;

protected:
    std::string m_label;
    std::string m_system;
    FreeJson m_history = FreeJson::array();
    // Names the calls whose provider gave them none, unique within the session.
    int m_generated_ids = 0;
};

// The dialect of a protocol ("openai-compatible", "anthropic" or "gemini").
std::unique_ptr<Dialect> make_dialect(std::string_view protocol, std::string label, std::string system_prompt);

// The provider's own error text out of an answer ({"error":{"message":…}} and the like), made
// safe to show: one line of at most 500 characters. Empty when there is none.
std::string provider_message(const FreeJson& answer);

}  // namespace corvane::agent_standin

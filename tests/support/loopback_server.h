#pragma once
// A small HTTP/1.1 server on a loopback address (127.0.0.1 unless told) that plays a provider or
// the cloud service from a script. Every request is recorded (method, target, headers, body)
// before it is answered, one request per connection. An answer can carry any status with any
// reason text, a chunked or length-framed body, a body shorter than announced, a stall before the
// status or inside the body, or an endless body; stalls and endless bodies last until the client
// goes away or the server is destroyed, so nothing waits on a clock.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fs.h"

namespace corvane::test {

struct RecordedRequest {
    std::string method;
    std::string target;   // as sent: path and query
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;   // the target before "?"
    std::string query() const;  // the target after "?", empty without one
};

struct ScriptedReply {
    enum class Framing {
        Length,   // Content-Length (declared_length when set, else the body's size)
        Chunked,  // Transfer-Encoding: chunked, one chunk per entry of `chunks` (or the body as one)
        Close,    // no length: the body ends when the connection closes
    };

    int status = 200;
    std::string reason = "Scripted";  // any text; clients must not show it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::Length;
    std::vector<std::string> chunks;
    // Announce this length but send only the body, then close (a short body).
    std::optional<std::size_t> declared_length;
    // Read the request, then send nothing at all.
    bool stall_before_status = false;
    // Send the status, the headers and this many bytes of the body, then send nothing more.
    std::optional<std::size_t> stall_after_bytes;
    // After the headers, send body bytes without end.
    bool endless = false;

    static ScriptedReply json(int status, std::string body, std::string reason = "Scripted");
    static ScriptedReply redirect(int status, std::string location);
};

class LoopbackServer {
public:
    LoopbackServer();
    // Listens on another address of 127.0.0.0/8 ("127.0.0.2"): a server that only clients which
    // accept any loopback address can reach.
    explicit LoopbackServer(const std::string& address);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://{address}:{port}"
    std::string origin() const;

    // Queued replies answer requests in order; with none queued the handler answers; without a
    // handler the answer is 599 "Unscripted".
    void push(ScriptedReply reply);
    void set_handler(std::function<ScriptedReply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The last request; fails the calling test when there is none.
    RecordedRequest last_request() const;
    // Connections whose client went away while the server was still stalling or writing (for
    // example a client that answered from the status and left an endless body unread).
    std::size_t abandoned_count() const;
    // Blocks until that many connections were abandoned or the server stops (no time limit: the
    // test's own outcome must make it happen).
    void wait_abandoned(std::size_t count) const;

private:
    void accept_loop();
    void serve(int fd);
    ScriptedReply next_reply(const RecordedRequest& request);
    bool write_all(int fd, std::string_view bytes);
    // Waits until the client closes or the server stops. Answers true for a closed client.
    bool hold(int fd);
    void note_abandoned();

    corvane::fs::UniqueFd m_listen;
    corvane::fs::UniqueFd m_stop_read;
    corvane::fs::UniqueFd m_stop_write;
    std::string m_address;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<std::thread> m_connections;
    std::vector<ScriptedReply> m_queue;
    std::size_t m_queue_next = 0;
    std::function<ScriptedReply(const RecordedRequest&)> m_handler;
    std::vector<RecordedRequest> m_requests;
    std::size_t m_abandoned = 0;
};

}  // namespace corvane::test

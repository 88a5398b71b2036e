#pragma once
// The one HTTP(S) client of the core, on libcurl. Each client carries its own redirect policy
// and time limits. A request is answered as soon as the status and headers have arrived; the body
// is then pulled piece by piece (or read whole under a cap), so a caller can answer from the
// status alone and abandon the body unread.
//
// Secrets: request URLs and header values may hold keys. The request is wiped when the exchange
// ends, and libcurl's own heap copies are wiped when libcurl frees them (its allocator is set to
// one that zeroes every block before releasing it). Requests use HTTP/1.1 only, so no HTTP/2
// header-compression table keeps a copy outside that allocator.
//
// Threads: a Client may be used from any thread; one Response belongs to one thread at a time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace corvane::http {

struct ClientOptions {
    // Whole exchange, from the start of connecting until the body has been read; zero: none.
    std::chrono::milliseconds total_timeout{0};
    // Connecting alone; zero: libcurl's default.
    std::chrono::milliseconds connect_timeout{0};
    bool follow_redirects = false;
    long max_redirects = 10;
    // Schemes a redirect may lead to, as libcurl's protocol list ("https" keeps a client on TLS).
    std::string redirect_protocols = "http,https";
    // A transfer that moves no byte for this long fails; zero: no such limit.
    std::chrono::milliseconds stall_timeout{0};
    std::string user_agent = "Corvane";
};

struct Header {
    std::string name;
    std::string value;
};

// Lets another thread abandon requests in flight: a request carrying it fails at once (before
// its status, or while its body is read) once cancel() has been called.
class Cancellation {
public:
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    // For the client: requests in flight register their transfer so cancel() wakes it.
    void attach(void* multi);
    void detach(void* multi);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::vector<void*> m_multis;
};

struct Request {
    Request() = default;
    Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Request(Request&&) = default;
    Request& operator=(Request&&) = default;
    // The URL and header values are wiped: they may carry keys.
    ~Request();

    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // Sent for every method but GET (an empty body is sent as a zero-length body).
    std::string body;
    std::shared_ptr<Cancellation> cancellation;
};

// Whether a header value can be sent: no control byte but horizontal tab (NUL included).
bool is_sendable_header_value(std::string_view value);

// Outcome of reading a body whole.
struct BodyRead {
    enum class Outcome { Complete, TooLarge, Failed };
    Outcome outcome = Outcome::Failed;
    std::string body;   // when Complete
    std::string error;  // when Failed: libcurl's description
};

class Response {
public:
    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    int status() const;
    // The final response's headers in arrival order (names as sent).
    const std::vector<Header>& headers() const;
    // The first header of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body, or nullopt at its end. Fails when the transfer breaks (the time
    // limit, a body shorter than announced, a lost connection); later calls fail the same way.
    Result<std::optional<std::string>> next_chunk();
    // Reads the rest of the body. Stops as soon as more than `cap` bytes have arrived (TooLarge);
    // at most one piece beyond the cap is ever held.
    BodyRead read_body(std::size_t cap);

private:
    std::unique_ptr<Impl> m_impl;
};

class Client {
public:
    // Fails when libcurl cannot be set up.
    static Result<Client> create(ClientOptions options);

    const ClientOptions& options() const { return m_options; }

    // Sends the request and waits for the final status and headers. Fails when the request
    // cannot be sent (a header that cannot be sent, no connection, TLS failure, the time limit
    // before the headers) with a short description; callers show their own texts instead.
    Result<std::unique_ptr<Response>> send(Request request) const;

private:
    explicit Client(ClientOptions options) : m_options(std::move(options)) {}
    ClientOptions m_options;
};

}  // namespace corvane::http

/*
 * Runs HTTP exchanges on libcurl, with one easy handle inside one multi handle per response.
 * Client::send checks the request, sets the options and drives the transfer until the final
 * headers are in; the Response then drives the same transfer further, on the caller's thread, when
 * a body piece is asked for. The callbacks and the drive loop share their state through
 * Response::Impl. A Cancellation keeps the multi handles of transfers in flight, so that another
 * thread can wake their poll.
 */
#include "http/client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <strings.h>

#include <curl/curl.h>

#include "lib/fault.h"
#include "lib/secret.h"

namespace corvane::http {

namespace {

// libcurl's allocator: every block is zeroed before it goes back to the heap, so the copies
// libcurl makes of URLs and header lines (keys among them) do not linger in freed memory.
void zero_free(void* block) {
    if (!block) return;
    ::explicit_bzero(block, ::malloc_usable_size(block));
    std::free(block);
}
void* plain_malloc(size_t size) { return std::malloc(size); }
void* plain_calloc(size_t count, size_t size) { return std::calloc(count, size); }
// Moves to a fresh block instead of calling std::realloc, which could release the old one without
// zeroing it. When the allocation fails the old block stays valid, as realloc promises.
void* zero_realloc(void* block, size_t size) {
    if (!block) return std::malloc(size);
    if (size == 0) {
        zero_free(block);
        return nullptr;
    }
    void* grown = std::malloc(size);
    if (!grown) return nullptr;
    // Copies the smaller size: a block of 24 usable bytes grown to 100 copies 24, and cut to 10
    // copies 10.
    std::memcpy(grown, block, std::min(size, ::malloc_usable_size(block)));
    zero_free(block);
    return grown;
}
char* plain_strdup(const char* text) {
    size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

// Sets libcurl up once per process, before a handle is created; concurrent first callers wait for
// the outcome. A failure is remembered and not tried again. The allocator functions go in as one
// set, because zero_free releases what the others allocate.
bool global_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, zero_free, zero_realloc, plain_strdup,
                                     plain_calloc) == CURLE_OK;
    });
    return ready;
}

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    // strchr also finds the terminator of its string, so a NUL byte has to be excluded separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The empty name needs its own test, since all_of accepts an empty range. A colon, space or line
// break is no token character, so a name cannot alter the shape of its header line.
bool is_sendable_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Hosts that are never sent through a proxy, besides what no_proxy in the environment lists.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    // The lowercase variable wins: the loop stops at the first one that is set and not empty.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* env = std::getenv(name); env && *env) {
            list += ',';
            list += env;
            break;
        }
    }
    return list;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The flag is set before the wakeups, so a drive loop that wakes sees it. The lock is held while
// waking: ~Impl must pass through detach before its multi handle is cleaned up, so no handle dies
// during its wakeup.
void Cancellation::cancel() {
    m_cancelled.store(true);
    std::lock_guard lock(m_mutex);
    for (void* multi : m_multis) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void Cancellation::attach(void* multi) {
    std::lock_guard lock(m_mutex);
    m_multis.push_back(multi);
}

// Does nothing for a handle that was not attached, as when send gives up early and ~Impl still
// calls this.
void Cancellation::detach(void* multi) {
    std::lock_guard lock(m_mutex);
    m_multis.erase(std::remove(m_multis.begin(), m_multis.end(), multi), m_multis.end());
}

Request::~Request() {
    wipe_string(url);
    for (auto& header : headers) wipe_string(header.value);
}

// Refusing CR and LF keeps a value from starting a header line of its own. The unsigned cast keeps
// bytes from 0x80 up sendable; as negative chars they would compare below 0x20.
bool is_sendable_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// The state of one exchange. libcurl holds raw pointers into it (error buffer, header list,
// request body, callback data), so it stays at one heap address until the easy handle is gone.
struct Response::Impl {
    Request request;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> header_list;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool follow_redirects = false;
    bool attached = false;

    // Filled by the header callback for the response being received.
    int status = 0;
    std::vector<Header> headers;
    bool headers_done = false;

    // Body pieces: the write callback takes one piece only when asked for, and pauses otherwise,
    // so nothing beyond one piece is ever buffered here.
    std::string pending;
    // Asks for exactly one piece: next_chunk sets it and on_body clears it on taking the piece.
    bool want_body = false;
    // Set when on_body refused a piece; libcurl keeps that piece until the transfer is unpaused.
    bool paused = false;

    bool finished = false;
    CURLcode result = CURLE_OK;

    // The order matters. Detaching comes first so cancel() can no longer reach the multi handle;
    // the easy handle then leaves the multi and is cleaned up before the list and error buffer it
    // points to. The multi handle goes last, with the members.
    ~Impl() {
        if (request.cancellation) request.cancellation->detach(multi.get());
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
        easy.reset();
        // The list's strings were copied by libcurl's allocator and are zeroed when freed.
        header_list.reset();
        ::explicit_bzero(error_buffer, sizeof error_buffer);
    }

    // Called for one header line at a time, without a terminating NUL. A status line starts a
    // response, an empty line ends its headers, and a line with a colon is stored. Answering any
    // count but the full length would make libcurl abort.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        size_t length = size * count;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (an interim 1xx answer or a redirect that is followed).
            self->headers.clear();
            self->headers_done = false;
            self->status = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view rest = line.substr(space + 1);
                int value = 0;
                size_t digits = 0;
                // "HTTP/1.1 204 No Content" gives 204; fewer than three digits leave the status at
                // 0.
                while (digits < rest.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
                    value = value * 10 + (rest[digits] - '0');
                    ++digits;
                }
                if (digits == 3) self->status = value;
            }
        } else if (line.empty()) {
            bool interim = self->status >= 100 && self->status < 200;
            // The blank line after a 1xx answer or a redirect about to be followed ends an
            // intermediate response, so send keeps waiting. A 302 without Location leads nowhere
            // and is therefore final.
            bool followed = self->follow_redirects && is_followed_redirect(self->status) &&
                            self->find_header("Location").has_value();
            if (!interim && !followed) self->headers_done = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            self->headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
        }
        return length;
    }

    // Without a request for data this answers CURL_WRITEFUNC_PAUSE, and libcurl offers the same
    // piece again after next_chunk unpauses. A piece that is taken clears want_body, so a second
    // one within the same curl_multi_perform pauses the transfer.
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->want_body) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending.append(data, size * count);
        self->want_body = false;
        return size * count;
    }

    // A nonzero answer makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, the result drive sets
    // when its own check finds the cancellation first.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Impl*>(user);
        return self->request.cancellation && self->request.cancellation->cancelled() ? 1 : 0;
    }

    static bool is_followed_redirect(int status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    std::optional<std::string> find_header(std::string_view name) const {
        for (const auto& header : headers) {
            // The size test keeps "Content" from matching "Content-Type".
            if (header.name.size() == name.size() &&
                ::strncasecmp(header.name.data(), name.data(), name.size()) == 0)
                return header.value;
        }
        return std::nullopt;
    }

    // Runs the transfer until `ready` holds or it ends. Answers false when it ended with an error.
    template <typename Ready>
    void drive(Ready ready) {
        while (!ready() && !finished) {
            if (request.cancellation && request.cancellation->cancelled()) {
                finished = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            CURLMcode code = curl_multi_perform(multi.get(), &running);
            if (code != CURLM_OK) {
                finished = true;
                result = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
                    finished = true;
                    result = message->data.result;
                }
            }
            // Tested again before sleeping: perform may just have delivered what was awaited, and
            // the poll could then wait a full second for nothing.
            if (ready() || finished) break;
            int events = 0;
            // Returns on socket activity, a libcurl timer, a wakeup from cancel() or after 1000
            // ms. A wakeup sent just before the poll is not lost: the poll then returns at once.
            curl_multi_poll(multi.get(), nullptr, 0, 1000, &events);
        }
    }

    std::string failure_text() const {
        if (error_buffer[0]) return error_buffer;
        return curl_easy_strerror(result);
    }
};

Response::Response(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Response::~Response() = default;

int Response::status() const { return m_impl->status; }
const std::vector<Header>& Response::headers() const { return m_impl->headers; }
std::optional<std::string> Response::header(std::string_view name) const { return m_impl->find_header(name); }

Result<std::optional<std::string>> Response::next_chunk() {
    Impl& impl = *m_impl;
    if (impl.pending.empty() && !impl.finished) {
        impl.want_body = true;
        if (impl.paused) {
            impl.paused = false;
            // Unpausing hands the held piece to the write callback at once.
            curl_easy_pause(impl.easy.get(), CURLPAUSE_CONT);
        }
        impl.drive([&] { return !impl.pending.empty(); });
        impl.want_body = false;
    }
    // A piece that arrived together with the transfer's end or failure is handed out before that
    // outcome is reported.
    if (!impl.pending.empty()) {
        std::string piece = std::move(impl.pending);
        // A moved-from string has unspecified content, and an empty `pending` is what makes the
        // next call fetch more.
        impl.pending.clear();
        return std::optional<std::string>(std::move(piece));
    }
    if (impl.result != CURLE_OK) return Error(impl.failure_text());
    return std::optional<std::string>();
}

BodyRead Response::read_body(std::size_t cap) {
    BodyRead read;
    std::string body;
    while (true) {
        auto piece = next_chunk();
        if (!piece) {
            wipe_string(body);
            read.outcome = BodyRead::Outcome::Failed;
            read.error = piece.error_text();
            return read;
        }
        if (!piece->has_value()) break;
        std::string& chunk = **piece;
        // Compares with the room left, so that no sum can overflow: with a cap of 100 and 90 bytes
        // held, a chunk of 10 fits and one of 11 is too large.
        if (chunk.size() > cap - std::min(cap, body.size())) {
            wipe_string(chunk);
            wipe_string(body);
            read.outcome = BodyRead::Outcome::TooLarge;
            return read;
        }
        // Answers may carry tokens: no piece or outgrown buffer is released unwiped.
        if (body.size() + chunk.size() > body.capacity()) {
            // std::string would free its old buffer itself when growing, so the move is done by
            // hand. Doubling keeps copies few: capacity 30 with 25 bytes held and a chunk of 10
            // reserves max(60, 35) = 60.
            std::string larger;
            larger.reserve(std::max(body.capacity() * 2, body.size() + chunk.size()));
            larger.append(body);
            wipe_string(body);
            body.swap(larger);
        }
        body += chunk;
        wipe_string(chunk);
    }
    read.outcome = BodyRead::Outcome::Complete;
    read.body = std::move(body);
    return read;
}

Result<Client> Client::create(ClientOptions options) {
    if (fault::check("http_client_create") != 0 || !global_ready()) return Error("the HTTP client could not be set up");
    return Client(std::move(options));
}

Result<std::unique_ptr<Response>> Client::send(Request request) const {
    for (const auto& header : request.headers) {
        if (!is_sendable_header_name(header.name) || !is_sendable_header_value(header.value))
            return Error("a header cannot be sent");
    }
    // libcurl gets the URL as a C string, which an embedded NUL would cut short.
    if (std::any_of(request.url.begin(), request.url.end(), [](char c) { return c == '\0'; }))
        return Error("the URL cannot be sent");
    if (!global_ready()) return Error("the HTTP client could not be set up");

    auto impl = std::make_unique<Response::Impl>();
    // Moved in before the options are set, because the body pointer given to libcurl must refer to
    // the string's final place.
    impl->request = std::move(request);
    impl->follow_redirects = m_options.follow_redirects;
    impl->easy.reset(curl_easy_init());
    impl->multi.reset(curl_multi_init());
    if (!impl->easy || !impl->multi) return Error("the HTTP client could not be set up");

    CURL* easy = impl->easy.get();
    const Request& r = impl->request;
    curl_slist* list = nullptr;
    // A failed curl_slist_append answers null and leaves the old list intact, so `list` is
    // replaced on success alone and can still be freed by impl->header_list.
    auto append = [&](const std::string& line) -> bool {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) return false;
        list = grown;
        return true;
    };
    bool listed = true;
    for (const auto& header : r.headers) {
        std::string line;
        line.reserve(header.name.size() + 2 + header.value.size());
        line += header.name;
        // libcurl sends "Name;" as a header with an empty value, whereas "Name:" with nothing
        // behind it means leaving that header out.
        line += header.value.empty() ? ";" : ": ";
        line += header.value;
        listed = listed && append(line);
        wipe_string(line);
    }
    // No "Expect: 100-continue" round trip before a body.
    listed = listed && append("Expect:");
    // libcurl would label a body of its own as a form; a request without a type of its own sends none.
    bool typed = false;
    for (const auto& header : r.headers) {
        if (header.name.size() == 12 && strncasecmp(header.name.c_str(), "Content-Type", 12) == 0) typed = true;
    }
    if (r.method != "GET" && !typed) listed = listed && append("Content-Type:");
    impl->header_list.reset(list);
    if (!listed) return Error("the HTTP client could not be set up");

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl->error_buffer);
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, m_options.redirect_protocols.c_str());
    // Fails a transfer that stays below 1 byte per second for the given time. libcurl counts whole
    // seconds, so milliseconds round up: 1500 gives (1500 + 999) / 1000 = 2.
    if (m_options.stall_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>((m_options.stall_timeout.count() + 999) / 1000)));
    }
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, m_options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, m_options.max_redirects);
    if (m_options.total_timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.total_timeout.count()));
    if (m_options.connect_timeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
    std::string no_proxy = no_proxy_list();
    // This option overrides the environment's no_proxy in libcurl, which is why no_proxy_list
    // carries that value over. libcurl copies the string, so the local may go.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->header_list.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get());
    if (r.cancellation) {
        // A cancel() between this check and attach finds no handle to wake, but drive sees its
        // flag before the first perform.
        if (r.cancellation->cancelled()) return Error(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
        r.cancellation->attach(impl->multi.get());
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Response::Impl::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, impl.get());
    }
    if (r.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // POSTFIELDS makes this a POST; for other methods the custom word replaces POST in the
        // request line while the body is sent the same way.
        if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        // With an explicit size, NUL bytes in the body are sent too; otherwise libcurl would
        // measure it with strlen. POSTFIELDS is not copied and points into impl->request.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.c_str());
    }

    if (curl_multi_add_handle(impl->multi.get(), easy) != CURLM_OK) return Error("the HTTP client could not be set up");
    impl->attached = true;
    impl->drive([&] { return impl->headers_done; });
    if (!impl->headers_done) {
        // An end without an error code must not be described as success. An error that comes after
        // the headers does not fail send; next_chunk reports it.
        if (impl->result == CURLE_OK) impl->result = CURLE_GOT_NOTHING;
        return Error(impl->failure_text());
    }
    return std::unique_ptr<Response>(new Response(std::move(impl)));
}

}  // namespace corvane::http

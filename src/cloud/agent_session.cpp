// The cloud agent session and the agent-side catalog, both reused from the process-wide cache,
// the joint fetch model resolution waits on, and the cancel of the active cloud agent call.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloud/account.h"
#include "cloud/catalog.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "cloud/transport.h"

namespace corvane::cloud {

namespace {

using namespace std::chrono_literals;

// Least remaining life of a cached session for it to be reused, 35 minutes: one that expires in 40
// minutes is handed out again, one that expires in 30 is replaced.
constexpr auto k_session_margin = 2100s;
// A catalog fetched 299 seconds ago is still served; at 300 seconds it is fetched again.
constexpr auto k_catalog_lifetime = 300s;
constexpr auto k_cancel_limit = 10s;

std::mutex g_limit_mutex;
// Zero means no override, so cancel_limit falls back to k_cancel_limit.
std::chrono::milliseconds g_cancel_limit{0};

std::chrono::milliseconds cancel_limit() {
    std::lock_guard lock(g_limit_mutex);
    return g_cancel_limit.count() > 0 ? g_cancel_limit : std::chrono::milliseconds(k_cancel_limit);
}

CloudAgentCredentials credentials_for(SecretBytes token) {
    return {api_base_url() + "/api/desktop/agent/v1", "corvane-cloud", std::move(token)};
}

// A store that an abandoning joint fetch has not ruled out.
std::function<bool()> still_wanted(const std::shared_ptr<http::Cancellation>& cancellation) {
    if (!cancellation) return {};
    // Holds the cancellation by shared pointer, so the check stays valid even after the fetch that
    // created it has gone.
    return [cancellation] { return !cancellation->cancelled(); };
}

// Answers from the cache when the entry belongs to the present access token and lives long enough,
// otherwise requests a session and caches it. A document that fails to load gives the same error
// as one without tokens.
Result<CloudAgentCredentials> credentials_operation() {
    auto loaded = load_auth();
    if (!loaded || !loaded->tokens) return Error(k_connect_for_agent);
    const std::string key = auth_cache_key(*loaded->tokens);
    if (auto cached = agent_runtime_cache().credentials();
        cached && cached->cache_key == key && cached->expires_at > system_now() + k_session_margin)
        return credentials_for(std::move(cached->session_token));

    AuthenticatedCall call;
    call.method = "POST";
    call.path = "/api/desktop/agent/session";
    call.not_signed_in = k_connect_for_agent;
    call.send_failure = "Corvane could not create a Cloud Agent session";
    call.retry_failure = "Corvane could not retry the Cloud Agent session";
    call.load_failure_is_not_signed_in = true;
    // Receives the tokens the request reports as used. The new entry's key is built from these and
    // not from the ones loaded above, in case the two differ.
    Tokens used;
    call.used_tokens = &used;
    SecretBytes token;
    std::string expires_at;
    TRY(authenticated_request(call, [&](const FreeJson& data) -> Result<void> {
        if (!data.is_object()) return Error("not an object");
        std::string text = TRY(required_text(data, "token"));
        token = SecretBytes(text);
        wipe_string(text);
        expires_at = TRY(required_text(data, "expiresAt"));
        return {};
    }));
    // Checked before anything is cached: a session whose expiry cannot be read is refused as a
    // whole, because its remaining life could not be judged later.
    auto instant = parse_rfc3339(expires_at);
    if (!instant) return Error("Corvane returned an invalid Cloud Agent expiry");

    CachedAgentCredentials entry;
    entry.cache_key = auth_cache_key(used);
    // Copied, not moved, because the same token is returned to the caller below.
    entry.session_token = token;
    entry.expires_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*instant);
    agent_runtime_cache().store_credentials(std::move(entry), still_wanted(CancellationScope::current()));
    return credentials_for(std::move(token));
}

// Works like credentials_operation, but passes on the text of a load error instead of asking the
// user to connect.
Result<CloudModelCatalog> catalog_operation() {
    AuthDocument doc = TRY(load_auth());
    if (!doc.tokens) return Error(k_connect_for_models);
    const std::string key = auth_cache_key(*doc.tokens);
    // The age is measured on the steady clock, so setting the system time neither prolongs nor
    // shortens an entry's life.
    if (auto cached = agent_runtime_cache().model_catalog();
        cached && cached->cache_key == key && steady_now() - cached->fetched_at < k_catalog_lifetime)
        return std::move(cached->catalog);

    CloudModelCatalog catalog = TRY(get_model_catalog());
    // The age counts from the end of the fetch, as the clock is read after the catalog has
    // arrived.
    agent_runtime_cache().store_model_catalog({key, catalog, steady_now()}, still_wanted(CancellationScope::current()));
    return catalog;
}

// The two halves of a joint fetch, shared with their threads, which may outlive a fetch that
// ended on the first failure.
struct JointFetch {
    // Guards both slots. Each stays empty until its half has ended, and is then filled once with a
    // value or an error.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<CloudAgentCredentials>> credentials;
    std::optional<Result<CloudModelCatalog>> catalog;
    // One cancellation serves both halves, so the failure of one can call off the other.
    std::shared_ptr<http::Cancellation> cancellation = std::make_shared<http::Cancellation>();
};

template <typename Value>
bool failed(const std::optional<Result<Value>>& slot) {
    // An empty slot is a half still running, which does not count as failed.
    return slot && !slot->ok();
}

// Waits for both halves; the first failure found (the credentials looked at first) ends the wait.
Result<AgentCloudData> await_joint(const std::shared_ptr<JointFetch>& fetch) {
    std::unique_lock lock(fetch->mutex);
    // The condition is tested before the first sleep, so a half that ended before the wait began
    // is not missed.
    fetch->changed.wait(lock, [&] {
        return failed(fetch->credentials) || failed(fetch->catalog) || (fetch->credentials && fetch->catalog);
    });
    // If the catalog fails while the credentials are still being fetched, its error ends the wait
    // at once; if both have failed, the credentials' error is given.
    if (failed(fetch->credentials) || failed(fetch->catalog)) {
        std::string text = failed(fetch->credentials) ? fetch->credentials->error_text() : fetch->catalog->error_text();
        // The text has been copied by now, so the lock can go before cancelling, and a half that
        // is just ending can store its answer without waiting.
        lock.unlock();
        fetch->cancellation->cancel();
        return Error(std::move(text));
    }
    // Both slots are filled and hold values here. Moving them out empties the fetch, so it can be
    // awaited only once.
    return AgentCloudData{std::move(fetch->credentials->value()), std::move(fetch->catalog->value())};
}

template <typename Operation, typename Slot>
void run_half(const std::shared_ptr<JointFetch>& fetch, Operation operation, Slot slot) {
    // The thread is detached, so it captures its own shared pointer: the JointFetch lives until
    // the last half has ended, even when the waiter returned long before.
    std::thread([fetch, operation, slot] {
        auto answer = [&] {
            // Makes the shared cancellation the current one while the operation runs, which is
            // where still_wanted gets it from when a result is to be cached.
            CancellationScope scope(fetch->cancellation);
            return operation();
        }();
        // Taken only after the operation has ended, so the two halves run side by side and the
        // lock covers just the storing of the answer.
        std::lock_guard lock(fetch->mutex);
        ((*fetch).*slot).emplace(std::move(answer));
        fetch->changed.notify_all();
    }).detach();
}

class ServiceCloud : public AgentCloud {
public:
    Result<CloudAgentCredentials> create_agent_credentials() override { return cloud::create_agent_credentials(); }
    Result<CloudModelCatalog> get_agent_model_catalog() override { return cloud::get_agent_model_catalog(); }
    Result<void> cancel_active_agent_call() override {
        auto canceled = cloud::cancel_active_agent_call();
        // Passes on the error but drops the count of cancelled calls, which this interface does
        // not report.
        if (!canceled) return canceled.release_error();
        return {};
    }

    Result<AgentCloudData> fetch_agent_cloud_data() override {
        // What needs no network first: without a readable document holding tokens the
        // credentials half fails before any wait, and it is looked at first.
        auto loaded = load_auth();
        if (!loaded || !loaded->tokens) return Error(k_connect_for_agent);
        auto fetch = std::make_shared<JointFetch>();
        run_half(fetch, credentials_operation, &JointFetch::credentials);
        run_half(fetch, catalog_operation, &JointFetch::catalog);
        return await_joint(fetch);
    }
};

}  // namespace

Result<CloudAgentCredentials> create_agent_credentials() { return credentials_operation(); }

Result<CloudModelCatalog> get_agent_model_catalog() { return catalog_operation(); }

// Answers the count the service reports. Without tokens it is 0 and no request is made, while a
// document that cannot be loaded is an error.
Result<uint64_t> cancel_active_agent_call() {
    AuthDocument doc = TRY(load_auth());
    if (!doc.tokens) return uint64_t{0};
    AuthenticatedCall call;
    call.method = "POST";
    call.path = "/api/desktop/agent/cancel";
    call.not_signed_in = k_connect_for_agent;
    call.client_failure = "Corvane could not prepare Cloud Agent cancellation";
    call.send_failure = "Corvane could not cancel the Cloud Agent request";
    call.retry_failure = "Corvane could not retry the Cloud Agent cancellation";
    call.total_timeout = cancel_limit();
    uint64_t canceled = 0;
    TRY(authenticated_request(call, [&](const FreeJson& data) -> Result<void> {
        if (!data.is_object()) return Error("not an object");
        auto value = data.find("canceled");
        // Accepts a whole number from 0 up, whether the JSON value holds it as unsigned or signed:
        // 3 passes, while -1, 2.5, a string or an absent member is refused.
        if (value == data.end() || !value->is_number_unsigned()) {
            if (value != data.end() && value->is_number_integer() && value->get<int64_t>() >= 0) {
                canceled = static_cast<uint64_t>(value->get<int64_t>());
                return {};
            }
            return Error("invalid canceled");
        }
        canceled = value->get<uint64_t>();
        return {};
    }));
    return canceled;
}

#ifdef CORVANE_TEST_HOOKS
void set_cancel_limit_for_test(std::chrono::milliseconds limit) {
    std::lock_guard lock(g_limit_mutex);
    g_cancel_limit = limit;
}
#endif

Result<AgentCloudData> AgentCloud::fetch_agent_cloud_data() {
    // The threads may outlive this call, so each lambda keeps the object alive through self. This
    // requires an object that is already owned by a shared_ptr.
    auto self = shared_from_this();
    auto fetch = std::make_shared<JointFetch>();
    run_half(fetch, [self] { return self->create_agent_credentials(); }, &JointFetch::credentials);
    run_half(fetch, [self] { return self->get_agent_model_catalog(); }, &JointFetch::catalog);
    return await_joint(fetch);
}

// Created on the first call, which C++ makes safe between threads; later calls share the same
// object.
std::shared_ptr<AgentCloud> agent_cloud() {
    static std::shared_ptr<AgentCloud> cloud = std::make_shared<ServiceCloud>();
    return cloud;
}

}  // namespace corvane::cloud

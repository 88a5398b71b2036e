#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/dispatcher.h"
#include "lib/fault.h"
#include "storage/home_lock.h"
#include "support/test_support.h"

using namespace corvane;
using corvane::test::NullShell;

namespace {

Answer run_and_wait(App& app, const CommandSpec& spec, Json payload) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    run_command(app, spec, Request{spec.name, payload}, [&promise](Answer a) { promise.set_value(std::move(a)); });
    return future.get();
}

TEST(Lanes, WorkerFaultAnswersFixedTextAndLeavesHeldLockBroken) {
    NullShell shell;
    App app(shell);
    PoisonLock<int> undo_state("Undo state lock failed", 0);
    for (Lane lane : {Lane::Runtime, Lane::Pool}) {
        PoisonLock<int> lock("Undo state lock failed", 0);
        CommandSpec faulty{"faulty", lane, [&lock](CommandContext&) -> Result<Json> {
                               auto guard = TRY(lock.lock());
                               throw std::runtime_error("boom");
                           }};
        Answer answer = run_and_wait(app, faulty, Json::object());
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error_text(), "task ended abnormally: boom");

        CommandSpec reader{"reader", lane, [&lock](CommandContext&) -> Result<Json> {
                               auto guard = TRY(lock.lock());
                               return Json(*guard);
                           }};
        EXPECT_EQ(run_and_wait(app, reader, Json::object()).error_text(), "Undo state lock failed");
    }
}

TEST(Lanes, ArgumentsAreReadOnTheWorkerAndErrorsAnswered) {
    NullShell shell;
    App app(shell);
    CommandSpec spec{"undo_last", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
                         return Json(TRY(c.args.text("id")));
                     }};
    EXPECT_EQ(run_and_wait(app, spec, Json::object()).error_text(),
              "invalid args `id` for command `undo_last`: command undo_last missing required key id");
    Answer ok = run_and_wait(app, spec, Json::parse(R"({"id":"g1"})"));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.json, "\"g1\"");
}

TEST(Lanes, PrewrittenAnswersPassAsWrittenOnEveryLane) {
    NullShell shell;
    App app(shell);
    for (Lane lane : {Lane::Main, Lane::Runtime, Lane::Pool}) {
        CommandSpec spec{"spans", lane, nullptr, [](CommandContext& c) -> Result<JsonText> {
                             // Written as the command's own text, spacing included: nothing re-serialises it.
                             return JsonText{"[ {\"id\": \"" + TRY(c.args.text("id")) + "\"} ]"};
                         }};
        Answer ok = run_and_wait(app, spec, Json::parse(R"({"id":"g1"})"));
        EXPECT_TRUE(ok.ok);
        EXPECT_EQ(ok.json, R"([ {"id": "g1"} ])");
        Answer failed = run_and_wait(app, spec, Json::object());
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error_text(), "invalid args `id` for command `spans`: command spans missing required key id");
        // A value handler's binary value is serialised as any other value.
        CommandSpec bytes{"bytes", lane, [](CommandContext&) -> Result<Json> { return Json::binary({1, 2}, 7); }};
        EXPECT_EQ(run_and_wait(app, bytes, Json::object()).json, R"({"bytes":[1,2],"subtype":7})");
    }
}

// Waits (at most 30 s) until the runtime's destruction has begun: its seam runs then.
class RuntimeStopping {
public:
    RuntimeStopping() {
        fault::set_action("runtime.stopping", [this] { m_begun.set_value(); });
    }
    ~RuntimeStopping() { fault::clear_faults(); }
    bool wait() { return m_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

private:
    std::promise<void> m_begun;
    std::future<void> m_future = m_begun.get_future();
};

// Jobs still queued when the App goes run while what they use is in place: the runtime is
// stopped and joined before the credential store (and the state) are destroyed.
TEST(Lanes, QueuedJobsRunBeforeTheAppsPartsAreDestroyed) {
    NullShell shell;
    auto app = std::make_unique<App>(shell);
    TaskRuntime& runtime = app->runtime();
    platform::CredentialStore* store = &app->credentials();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Every worker waits, so that the recording job stays queued until the App is being destroyed.
    for (std::size_t i = 0; i < App::k_runtime_workers; ++i) runtime.spawn([released] { released.wait(); });
    std::promise<bool> saw_store;
    runtime.spawn([&] { saw_store.set_value(&platform::process_credentials() == store); });

    RuntimeStopping stopping;
    std::thread teardown([&] { app.reset(); });
    EXPECT_TRUE(stopping.wait());
    release.set_value();
    teardown.join();
    EXPECT_TRUE(saw_store.get_future().get()) << "a queued job ran after the credential store was gone";
}

// A Pool command runs on a thread nobody joins; one still running when the App goes ends before
// the credential store and the home lock do, so it never reaches either once destroyed.
TEST(Lanes, BlockingJobsEndBeforeTheAppsPartsAreDestroyed) {
    NullShell shell;
    test::TempDir home;
    auto app = std::make_unique<App>(shell);
    auto lock = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(lock.ok()) << lock.error_text();
    app->hold_home_lock(lock.release_value());
    platform::CredentialStore* store = &app->credentials();
    storage::HomeLock* registered = storage::process_home_lock();
    ASSERT_NE(registered, nullptr);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<Answer> answered;
    CommandSpec pool{"pool", Lane::Pool, [&, released](CommandContext&) -> Result<Json> {
                         released.wait();
                         Json seen = Json::object();
                         seen["store"] = &platform::process_credentials() == store;
                         seen["lock"] = storage::process_home_lock() == registered && storage::check_home_owner().ok();
                         return seen;
                     }};
    run_command(*app, pool, Request{"pool", Json::object()}, [&](Answer a) { answered.set_value(std::move(a)); });

    RuntimeStopping stopping;
    std::thread teardown([&] { app.reset(); });
    EXPECT_TRUE(stopping.wait());
    release.set_value();
    teardown.join();
    const Json seen = Json::parse(answered.get_future().get().json);
    EXPECT_TRUE(seen["store"].get<bool>()) << "the job ran after the credential store was gone";
    EXPECT_TRUE(seen["lock"].get<bool>()) << "the job ran after the home lock was gone";
    // The home is free once the App is gone.
    EXPECT_TRUE(storage::HomeLock::acquire(home.path()).ok());
}

}  // namespace


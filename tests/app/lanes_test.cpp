#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/dispatcher.h"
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
    for (std::size_t i = 0; i < runtime.workers(); ++i) runtime.spawn([released] { released.wait(); });
    std::promise<bool> saw_store;
    runtime.spawn([&] { saw_store.set_value(&platform::process_credentials() == store); });

    std::thread teardown([&] { app.reset(); });
    // The runtime tells when its destruction has begun; the jobs may go on from there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!runtime.stopping() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(runtime.stopping());
    release.set_value();
    teardown.join();
    EXPECT_TRUE(saw_store.get_future().get()) << "a queued job ran after the credential store was gone";
}

}  // namespace


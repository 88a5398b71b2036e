/*
 * Checks the registry that lets one capture or one maintenance step run at a time, and the control
 * through which a running capture reports and is stopped. A capture goes from begin through
 * updates and phases to an optional commit, and ends in finish, which sends the last report and
 * frees the registry. Cancelling only sets a flag that check and commit look at, so it has no
 * effect once a commit has succeeded. Most tests use plain calls on one thread, with a clock set
 * by hand where time matters.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "capture_job/capture_jobs.h"

using namespace corvane;
using namespace corvane::capture_job;
using namespace std::chrono_literals;

namespace {

// A clock that moves only when the test says so.
struct FakeClock {
    // The function returned by fn reads this field through a pointer, so the FakeClock must
    // outlive the CaptureJobs that uses it.
    std::chrono::steady_clock::time_point now{};
    Clock fn() {
        return [this] { return now; };
    }
};

// Keeps a copy of each report in order of arrival. The sink points back at this object, which must
// therefore stay in place while a control can still report.
struct Reports {
    std::vector<CaptureProgress> list;
    ProgressSink sink() {
        return [this](const CaptureProgress& p) { list.push_back(p); };
    }
};

TEST(CaptureJobs, IdsGrowAndARefusedCaptureConsumesNone) {
    FakeClock clock;
    CaptureJobs jobs(clock.fn());
    Reports reports;
    auto first = jobs.begin(reports.sink());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()->id(), 1u);
    // begin sends the first report before it returns, so no waiting is needed.
    ASSERT_EQ(reports.list.size(), 1u);
    EXPECT_EQ(reports.list[0].sequence, 1u);
    EXPECT_EQ(reports.list[0].phase, "preparing");
    EXPECT_EQ(reports.list[0].total_files, std::nullopt);

    auto busy = jobs.begin(reports.sink());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error_text(), "CAPTURE_BUSY");
    // Captures and maintenance share one slot, so a running capture keeps maintenance out just as
    // it keeps out a second capture.
    auto busy_maintenance = jobs.maintenance<int>([] { return Result<int>(1); });
    ASSERT_FALSE(busy_maintenance.ok());
    EXPECT_EQ(busy_maintenance.error_text(), "CAPTURE_BUSY");

    jobs.finish(first.value(), {});
    auto second = jobs.begin(reports.sink());
    ASSERT_TRUE(second.ok());
    // The refused begin in between used up no id; otherwise this would be 3.
    EXPECT_EQ(second.value()->id(), 2u);
}

TEST(CaptureJobs, MaintenanceRefusesCapturesWhileItRuns) {
    CaptureJobs jobs;
    Reports reports;
    auto result = jobs.maintenance<int>([&]() -> Result<int> {
        // The body calls back into jobs from the same thread, so the registry has to answer "busy"
        // from inside its own maintenance call and must not block.
        EXPECT_TRUE(jobs.is_active());
        auto refused = jobs.begin(reports.sink());
        EXPECT_FALSE(refused.ok());
        if (!refused.ok()) {
            EXPECT_EQ(refused.error_text(), "CAPTURE_BUSY");
        }
        auto nested = jobs.maintenance<int>([] { return Result<int>(0); });
        EXPECT_FALSE(nested.ok());
        return 7;
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 7);
    EXPECT_FALSE(jobs.is_active());
    EXPECT_TRUE(reports.list.empty());

    // A body that ends abnormally still frees the registry.
    EXPECT_THROW(jobs.maintenance<int>([]() -> Result<int> { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_FALSE(jobs.is_active());
    // An error from the body comes back word for word, so a caller can tell it from CAPTURE_BUSY,
    // where the body never ran.
    auto body_error = jobs.maintenance<int>([] { return Result<int>(Error("Agent lifecycle lock failed")); });
    ASSERT_FALSE(body_error.ok());
    EXPECT_EQ(body_error.error_text(), "Agent lifecycle lock failed");
    EXPECT_TRUE(jobs.begin(reports.sink()).ok());
}

TEST(CaptureJobs, ThrottleReportsAtMostEvery150msButForcedAndPhasesAlways) {
    FakeClock clock;
    CaptureJobs jobs(clock.fn());
    Reports reports;
    auto control = jobs.begin(reports.sink()).release_value();
    for (int i = 0; i < 10; ++i) {
        clock.now += 10ms;
        control->update(false, [](CaptureProgress& p) { p.discovered_files += 1; });
    }
    EXPECT_EQ(reports.list.size(), 1u);  // 100 ms passed: nothing beyond the first report
    // The throttle holds back reports, not changes: all ten increments are in the snapshot
    // although only the first report was sent.
    EXPECT_EQ(control->snapshot().discovered_files, 10u);
    auto seen = jobs.snapshot();
    ASSERT_TRUE(seen.ok() && seen.value());
    EXPECT_EQ(seen.value()->discovered_files, 10u);  // unreported counts are visible

    clock.now += 49ms;  // 149 ms since the last report
    // An update may come without a change function; it then only gives a due report the chance to
    // go out.
    control->update(false, nullptr);
    EXPECT_EQ(reports.list.size(), 1u);
    // The limit is inclusive. The steps so far add up to 100 + 49 + 1 = 150 ms since the first
    // report.
    clock.now += 1ms;  // exactly 150 ms
    control->update(false, nullptr);
    ASSERT_EQ(reports.list.size(), 2u);
    EXPECT_EQ(reports.list[1].sequence, 2u);
    EXPECT_EQ(reports.list[1].discovered_files, 10u);

    // The clock has not moved since the last report, so only the force flag can let this one
    // through.
    control->update(true, [](CaptureProgress& p) { p.total_files = 10; });
    ASSERT_EQ(reports.list.size(), 3u);
    EXPECT_EQ(reports.list[2].total_files, 10u);

    // This path is stored but not reported, as no time has passed. The phase change that follows
    // clears it, so a new phase does not open with a path from the old one.
    control->update(false, [](CaptureProgress& p) { p.current_path = "a/b"; });
    control->phase("copying");
    ASSERT_EQ(reports.list.size(), 4u);
    EXPECT_EQ(reports.list[3].phase, "copying");
    EXPECT_EQ(reports.list[3].current_path, "");
    // The sequence counts the reports sent and not the updates made, so a listener sees no gaps
    // caused by the throttle.
    EXPECT_EQ(reports.list[3].sequence, 4u);
}

TEST(CaptureJobs, CancelByIdOnlyBeforeCommit) {
    CaptureJobs jobs;
    Reports reports;
    auto control = jobs.begin(reports.sink()).release_value();
    // An id that does not match is no error and cancels nothing, so a late request for an earlier
    // capture cannot stop the present one.
    ASSERT_TRUE(jobs.cancel(control->id() + 1).ok());
    EXPECT_FALSE(control->cancelled());
    EXPECT_TRUE(control->check().ok());

    auto committed = jobs.commit<int>(*control, [] { return Result<int>(5); });
    ASSERT_TRUE(committed.ok());
    EXPECT_TRUE(control->committed());
    // Without an id the request means whichever capture is running. It comes after the commit, so
    // it succeeds but leaves the control uncancelled.
    ASSERT_TRUE(jobs.cancel(std::nullopt).ok());
    EXPECT_FALSE(control->cancelled());
    jobs.finish(control, {});
    EXPECT_EQ(reports.list.back().phase, "completed");
    EXPECT_EQ(reports.list.back().error, std::nullopt);
    EXPECT_FALSE(jobs.is_active());
    ASSERT_TRUE(jobs.cancel(3).ok());  // nothing running: still fine
}

TEST(CaptureJobs, CommitRefusesCancelledStoppedAndForeignControls) {
    CaptureJobs jobs;
    Reports reports;
    auto control = jobs.begin(reports.sink()).release_value();
    bool ran = false;
    // Notes whether it ran, to show that a refused commit turns back before its step and not after
    // it.
    auto step = [&] {
        ran = true;
        return Result<int>(1);
    };
    control->stop();
    auto stopped = jobs.commit<int>(*control, step);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error_text(), "Capture worker stopped");
    EXPECT_EQ(control->check().error_text(), "Capture worker stopped");
    ASSERT_TRUE(jobs.cancel(control->id()).ok());
    auto cancelled = jobs.commit<int>(*control, step);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error_text(), "CAPTURE_CANCELLED");
    EXPECT_EQ(control->check().error_text(), "CAPTURE_CANCELLED");  // cancelled wins over stopped
    EXPECT_FALSE(ran);

    // A failed step commits nothing.
    jobs.finish(control, Error("CAPTURE_CANCELLED"));
    auto next = jobs.begin(reports.sink()).release_value();
    auto failed = jobs.commit<int>(*next, [] { return Result<int>(Error("Undo state lock failed")); });
    ASSERT_FALSE(failed.ok());
    // The commit mark depends on the step's success, so after a failed step the capture can still
    // be cancelled.
    EXPECT_FALSE(next->committed());
    // A control that is no longer active is refused.
    auto stale = jobs.commit<int>(*control, step);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error_text(), "CAPTURE_CANCELLED");
}

TEST(CaptureJobs, FinishReportsAndKeepsTheFinalReport) {
    CaptureJobs jobs;
    Reports reports;
    // Before the first capture a snapshot is a success without a value, not an error.
    auto none = jobs.snapshot();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), std::nullopt);

    auto control = jobs.begin(reports.sink()).release_value();
    control->stop();
    ASSERT_TRUE(jobs.cancel(std::nullopt).ok());
    // The phase follows the cancel flag and the text follows the error passed in, so a cancelled
    // capture can end with an I/O error as its text.
    jobs.finish(control, Error("Input/output error (os error 5)"));
    // This refers into the vector of reports, so it must not be used once another report has been
    // added.
    const CaptureProgress& last = reports.list.back();
    EXPECT_EQ(last.phase, "cancelled");
    EXPECT_EQ(last.error, "Input/output error (os error 5)");
    auto kept = jobs.snapshot();
    ASSERT_TRUE(kept.ok() && kept.value());
    EXPECT_EQ(*kept.value(), last);

    // A second finish of the same control emits nothing and changes nothing.
    size_t count = reports.list.size();
    jobs.finish(control, {});
    EXPECT_EQ(reports.list.size(), count);
    EXPECT_EQ(jobs.snapshot().value()->phase, "cancelled");

    auto failing = jobs.begin(reports.sink()).release_value();
    // The same call without a cancel beforehand gives "failed".
    jobs.finish(failing, Error("Copy text, files, or a directory first"));
    EXPECT_EQ(reports.list.back().phase, "failed");
    EXPECT_EQ(jobs.snapshot().value()->capture_id, 2u);
}

TEST(CaptureJobs, BrokenLockTexts) {
    CaptureJobs jobs;
    Reports reports;
    auto control = jobs.begin(reports.sink()).release_value();
    jobs.break_lock_for_test();
    EXPECT_EQ(jobs.begin(reports.sink()).error_text(), "Capture state lock failed");
    EXPECT_EQ(jobs.cancel(std::nullopt).error_text(), "Capture state lock failed");
    EXPECT_EQ(jobs.snapshot().error_text(), "Capture state lock failed");
    EXPECT_EQ((jobs.maintenance<int>([] { return Result<int>(1); }).error_text()), "Capture state lock failed");
    EXPECT_EQ((jobs.commit<int>(*control, [] { return Result<int>(1); }).error_text()), "Capture state lock failed");
    size_t count = reports.list.size();
    // finish returns nothing that could carry the lock error, so the only sign of the broken lock
    // is that no report goes out.
    jobs.finish(control, {});
    EXPECT_EQ(reports.list.size(), count);
}

TEST(CaptureJobs, CopyThreadsAndCancelRaceSafely) {
    CaptureJobs jobs;
    // Atomic because the sink may be called from any of the four updating threads.
    std::atomic<int> emitted{0};
    auto control = jobs.begin([&](const CaptureProgress&) { emitted.fetch_add(1); }).release_value();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Updates go on counting after the cancel, since cancelling does not close the
            // control. The total must be exactly 4 x 1000 = 4000 wherever the cancel falls; a
            // lower number would mean lost increments.
            for (int i = 0; i < 1000; ++i)
                control->update(false, [](CaptureProgress& p) { p.completed_files += 1; });
        });
    ASSERT_TRUE(jobs.cancel(control->id()).ok());
    for (auto& t : threads) t.join();
    EXPECT_EQ(control->snapshot().completed_files, 4000u);
    EXPECT_EQ(control->check().error_text(), "CAPTURE_CANCELLED");
    // The result of check is handed straight to finish, which makes the cancel the capture's final
    // error.
    jobs.finish(control, control->check());
    EXPECT_EQ(jobs.snapshot().value()->phase, "cancelled");
}

TEST(CaptureProgress, JsonKeysInOrder) {
    CaptureProgress p;
    p.capture_id = 3;
    p.sequence = 2;
    p.phase = "copying";
    p.total_files = 4;
    // Values that are not set are written as null and not left out, and the key order is part of
    // what is expected.
    Json j = to_json(p);
    EXPECT_EQ(dump(j),
              R"({"captureId":3,"sequence":2,"phase":"copying","discoveredFiles":0,"discoveredDirectories":0,)"
              R"("totalBytes":0,"totalFiles":4,"completedFiles":0,"completedBytes":0,"currentPath":"","error":null})");
}

}  // namespace

// One owner per home, with the real app: an app and a driver, or two apps whose runtime
// directories differ (a home shared between two machines), never run on the same home; a
// killed app leaves no lock behind.
#include <gtest/gtest.h>

#include <csignal>

#include "app_process.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

// Looked for as a substring of stderr, and it ends in the home's path, so a refusal over another
// directory does not match.
std::string in_use_line(const AppHome& home) {
    return "Failed to setup app: error encountered during setup hook: Another Corvane is using the home directory " +
           home.corvane_home().string();
}

// A file only a running owner's start-up would have removed.
fs::path plant_stale_task(const AppHome& home) {
    // Plant it only after the current owner has started, or that owner's own start-up could remove
    // it and the later checks would prove nothing.
    const fs::path task = home.corvane_home() / "workspaces/task-left-behind";
    write_file(task / "workspace/file.txt", "left\n");
    return task;
}

}  // namespace

TEST(HomeOwnerApp, TheAppAndADriverNeverShareAHome) {
    AppHome home;
    {
        AppProcess app(home);
        // An answer from the page shows the app is up, so the file planted next outlives its
        // clean-up.
        ASSERT_EQ(app.value("return true"), true);
        const fs::path task = plant_stale_task(home);
        Headless driver({"--home", home.corvane_home().string()});
        EXPECT_EQ(driver.finish(), 101);
        EXPECT_NE(driver.stderr_text().find(in_use_line(home)), std::string::npos) << driver.stderr_text();
        EXPECT_TRUE(fs::exists(task / "workspace/file.txt")) << "the refused driver removed nothing";
        // The app must be gone before the second half, where the driver takes the same home first.
        app.send("await window.__CORVANE__.invoke('quit_app')");
        EXPECT_EQ(app.wait_exit(), 0);
    }

    Headless driver({"--home", home.corvane_home().string()});
    // The answered call makes the driver the owner before the app starts; without it either could
    // win.
    ASSERT_TRUE(driver.call("get_platform_compatibility")["ok"].get<bool>());
    const fs::path task = plant_stale_task(home);
    AppProcess app(home);
    EXPECT_EQ(app.wait_exit(), 101);
    EXPECT_NE(app.stderr_text().find(in_use_line(home)), std::string::npos) << app.stderr_text();
    EXPECT_TRUE(fs::exists(task / "workspace/file.txt")) << "the refused app removed nothing";
    // A status of 0 shows the refused app did not disturb the driver.
    EXPECT_EQ(driver.finish(), 0);
}

TEST(HomeOwnerApp, TwoAppsWithDifferentRuntimeDirectoriesNeverShareAHome) {
    AppHome home;
    AppProcess first(home);
    ASSERT_EQ(first.value("return true"), true);
    const fs::path task = plant_stale_task(home);
    TempDir other_run;
    // Only the home is shared now, so the refusal has to come from the home itself and not from
    // anything in the runtime directory.
    AppProcess second(home, {}, true, {"XDG_RUNTIME_DIR=" + other_run.path().string()});
    EXPECT_EQ(second.wait_exit(), 101);
    EXPECT_NE(second.stderr_text().find(in_use_line(home)), std::string::npos) << second.stderr_text();
    EXPECT_TRUE(fs::exists(task / "workspace/file.txt"));
    EXPECT_EQ(first.value("return (await window.__CORVANE__.invoke('get_platform_compatibility')).platform"), "linux");
}

TEST(HomeOwnerApp, AKilledAppLeavesNoLockBehind) {
    AppHome home;
    {
        AppProcess app(home);
        ASSERT_EQ(app.value("return true"), true);
        app.signal(SIGKILL);
        // SIGKILL cannot be caught, so the app gets no chance to release its lock; the status is
        // 128 + 9 = 137.
        EXPECT_EQ(app.wait_exit(), 128 + SIGKILL);
    }
    // Planted between the two runs, so its removal can only be the work of the second start.
    const fs::path task = plant_stale_task(home);
    AppProcess again(home);
    EXPECT_EQ(again.value("return true"), true);
    EXPECT_FALSE(fs::exists(task)) << "the new owner cleaned up";
}

#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/lifetime.h"
#include "support/recording_shell.h"

using namespace corvane;
using Calls = std::vector<std::string>;

TEST(WindowLifetime, ReopenShowsUnminimisesAndFocusesInOrder) {
    test::RecordingShell shell{{.queue_posted = true}};
    App app(shell);
    handle_reopen(app);
    EXPECT_EQ(shell.calls(), (Calls{"show", "unminimize", "focus"}));
}

TEST(WindowLifetime, SecondLaunchShowsAndFocusesOnTheMainThreadWithoutUnminimising) {
    test::RecordingShell shell{{.queue_posted = true}};
    App app(shell);
    std::thread listener([&] { handle_second_instance(app); });
    listener.join();
    EXPECT_TRUE(shell.calls().empty()) << "window work must wait for the main thread";
    shell.run_posted();
    EXPECT_EQ(shell.calls(), (Calls{"show", "focus"}));
}

TEST(WindowLifetime, CloseHidesOnlyTheMainWindow) {
    test::RecordingShell shell{{.queue_posted = true}};
    App app(shell);
    EXPECT_FALSE(handle_close_requested(app, "other"));
    EXPECT_TRUE(shell.calls().empty());
    EXPECT_TRUE(handle_close_requested(app, "main"));
    EXPECT_EQ(shell.calls(), (Calls{"hide"}));
}

TEST(WindowLifetime, FailedWindowOperationsAreIgnored) {
    test::RecordingShell shell{{.queue_posted = true}};
    shell.set_window(false);
    App app(shell);
    handle_reopen(app);
    EXPECT_TRUE(handle_close_requested(app, "main"));
    EXPECT_EQ(shell.calls(), (Calls{"show", "unminimize", "focus", "hide"}));
}

TEST(WindowLifetime, QuitAppExitsWithZero) {
    test::RecordingShell shell{{.queue_posted = true}};
    App app(shell);
    quit_app(app);
    EXPECT_EQ(shell.calls(), (Calls{"exit 0"}));
}

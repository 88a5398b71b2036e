#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/lifetime.h"
#include "window_fake.h"

using namespace corvane;
using Calls = std::vector<std::string>;

TEST(WindowLifetime, ReopenShowsUnminimisesAndFocusesInOrder) {
    test::WindowFake shell;
    App app(shell);
    handle_reopen(app);
    EXPECT_EQ(shell.calls, (Calls{"show", "unminimize", "focus"}));
}

TEST(WindowLifetime, SecondLaunchShowsAndFocusesOnTheMainThreadWithoutUnminimising) {
    test::WindowFake shell;
    App app(shell);
    std::thread listener([&] { handle_second_instance(app); });
    listener.join();
    EXPECT_TRUE(shell.calls.empty()) << "window work must wait for the main thread";
    shell.run_posted();
    EXPECT_EQ(shell.calls, (Calls{"show", "focus"}));
}

TEST(WindowLifetime, CloseHidesOnlyTheMainWindow) {
    test::WindowFake shell;
    App app(shell);
    EXPECT_FALSE(handle_close_requested(app, "other"));
    EXPECT_TRUE(shell.calls.empty());
    EXPECT_TRUE(handle_close_requested(app, "main"));
    EXPECT_EQ(shell.calls, (Calls{"hide"}));
}

TEST(WindowLifetime, FailedWindowOperationsAreIgnored) {
    test::WindowFake shell;
    shell.window = false;
    App app(shell);
    handle_reopen(app);
    EXPECT_TRUE(handle_close_requested(app, "main"));
    EXPECT_EQ(shell.calls, (Calls{"show", "unminimize", "focus", "hide"}));
}

TEST(WindowLifetime, QuitAppExitsWithZero) {
    test::WindowFake shell;
    App app(shell);
    quit_app(app);
    EXPECT_EQ(shell.calls, (Calls{"exit 0"}));
}

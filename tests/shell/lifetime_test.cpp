/*
 * Drives the window-lifetime handlers against a shell that records each call by name instead of
 * touching a real window. Most tests build an App on that shell, call one handler and compare the
 * recorded names, so both the set of calls and their order are checked. The last test writes a
 * settings file and reads the language back through the App before setup, after it, and after live
 * changes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/lifetime.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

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
    // Joining first means the handler has returned, so the empty list below shows that it queued
    // its window work, which run_posted then carries out.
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
    // Every call is still recorded, so the list shows that a failing show does not stop unminimize
    // and focus. The close handler also still answers true.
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

// The shell's notices speak the language chosen in Settings: read through the App, from the live
// settings, and absent before the setup step or when none was chosen.
TEST(WindowLifetime, LanguagePreferenceIsTheLiveSettingsChoice) {
    test::TempDir dir;
    std::filesystem::path home = dir / "home";
    ::setenv("CORVANE_HOME", home.c_str(), 1);
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    test::write_file(home / "settings.json", "{\"language\": \"pt-BR\"}");
    test::RecordingShell shell{{.queue_posted = true}};
    App app(shell);
    // The file already holds pt-BR, but building the App does not load it.
    EXPECT_EQ(language_preference(app), std::nullopt);
    ASSERT_TRUE(setup_application(app));
    EXPECT_EQ(language_preference(app), "pt-BR");
    // Settings changes the choice while the app runs (the lock is released before the read).
    auto choose = [&](std::optional<std::string> language) {
        auto store = app.state().settings_store.lock();
        ASSERT_TRUE(store);
        // A failed assertion returns from this lambda only, not from the test.
        ASSERT_TRUE(language ? (*store)->set("language", FreeJson(*language)) : (*store)->remove("language"));
    };
    choose("system");
    EXPECT_EQ(language_preference(app), "system");
    choose(std::nullopt);
    EXPECT_EQ(language_preference(app), std::nullopt);
}

// One owner per home, for both kinds of process that can own one (corvane-headless and the real
// app): a second process on a home in use is refused before it touches anything there and the
// first goes on undisturbed; a killed owner leaves no lock behind; a lock file removed with the
// home or replaced never lets two processes serve one home; a lock file that is not a plain file
// is named when start-up is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

#include "app_process.h"
#include "apply/road.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

enum class Kind { Driver, App };

const char* name_of(Kind kind) { return kind == Kind::Driver ? "Driver" : "App"; }

const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
)";

std::string in_use_line(const fs::path& home) {
    return "Failed to setup app: error encountered during setup hook: Another Corvane is using the home directory " +
           home.string();
}

// The start of what every home operation answers once another process took the home over.
std::string lost_text(const fs::path& home) { return "Another Corvane took over the home directory " + home.string(); }

// A task directory only a starting owner's clean-up would remove.
fs::path plant_stale_task(const fs::path& home) {
    const fs::path task = home / "workspaces/task-left-behind";
    write_file(task / "workspace/file.txt", "left\n");
    return task;
}

bool has_task(const fs::path& home) {
    return fs::exists(home / "workspaces") && !fs::is_empty(home / "workspaces");
}

// The home's files and directories, but for what a running owner may write at any time: the
// agent logs, and the settings and installation id the app's page saves (with the temporary file
// of such a write).
std::map<std::string, std::string> home_tree(const fs::path& home) {
    auto tree = tree_of(home);
    std::erase_if(tree, [](const auto& entry) {
        return entry.first.rfind("logs", 0) == 0 || entry.first == "settings.json" ||
               entry.first == "installation.json" || entry.first.rfind(".corvane-", 0) == 0;
    });
    return tree;
}

// One process of either kind on a Road's user files and an AppHome's home. A driver is the
// Road's own (so that the Road's steps drive it) unless `own_driver`; `extra_env` entries
// ("NAME=value") are added to the process's environment.
class Owner {
public:
    Owner(Kind kind, const AppHome& home, Road& road, bool own_driver, std::vector<std::string> extra_env)
        : m_kind(kind), m_road(road) {
        if (kind == Kind::App) {
            m_app = std::make_unique<AppProcess>(home, std::vector<std::string>{}, true, std::move(extra_env));
        } else if (own_driver) {
            m_own_driver = std::make_unique<Headless>(road.driver_args(), std::move(extra_env));
            m_driver = m_own_driver.get();
        } else {
            road.launch(extra_env);
            m_driver = road.app.get();
        }
    }

    Kind kind() const { return m_kind; }

    // Calls a command and answers {"ok": true, "value": V} or {"ok": false, "error": E}.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        if (m_driver) return m_driver->call(cmd, args);
        return m_app->eval("return await window.__CORVANE__.invoke(" + Json(cmd).dump() + ", " + args.dump() + ")");
    }
    // A round trip through a command that needs the home.
    bool serves() { return call("get_storage_usage")["ok"].get<bool>(); }

    // Starts a capture of the Road's source directory and answers its final progress report.
    Json capture_outcome() {
        const Json started = call("capture_paths", Json{{"paths", Json::array({m_road.source.string()})}});
        if (!started["ok"].get<bool>()) return started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            Json progress = call("get_capture_progress")["value"];
            if (progress.is_object() && progress["captureId"] == started["value"] &&
                (progress["phase"] == "completed" || progress["phase"] == "failed" || progress["phase"] == "cancelled"))
                return progress;
            if (std::chrono::steady_clock::now() > deadline) return Json{{"phase", "still running"}};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Captures the Road's source directory and waits until the task is installed.
    void capture_files() {
        const Json paths{{"paths", Json::array({m_road.source.string()})}};
        ASSERT_TRUE(call("capture_paths", paths)["ok"].get<bool>());
        if (m_driver)
            ASSERT_TRUE(m_driver->wait_event("corvane://captured"));
        else
            ASSERT_EQ(m_app->value(until("(await window.__CORVANE__.invoke('get_current_capture')) !== null")), true);
    }

    // The exit status of a process that is expected to end by itself.
    int exit_status() { return m_driver ? m_driver->finish() : m_app->wait_exit(); }
    // Ends the process the way its user would and answers its status.
    int quit() {
        if (m_driver) return m_driver->finish();
        m_app->send("await window.__CORVANE__.invoke('quit_app')");
        return m_app->wait_exit();
    }
    void send_quit_app() {
        if (m_driver)
            m_driver->send_line(R"({"id":"quit","cmd":"quit_app","args":{}})");
        else
            m_app->send("await window.__CORVANE__.invoke('quit_app')");
    }
    void signal(int signal_number) { ::kill(m_driver ? m_driver->pid() : m_app->pid(), signal_number); }
    void kill() {
        ::kill(m_driver ? m_driver->pid() : m_app->pid(), SIGKILL);
        EXPECT_EQ(exit_status(), 128 + SIGKILL);
    }
    std::string stderr_text() { return m_driver ? m_driver->stderr_text() : m_app->stderr_text(); }

private:
    Kind m_kind;
    Road& m_road;
    Headless* m_driver = nullptr;
    std::unique_ptr<Headless> m_own_driver;
    std::unique_ptr<AppProcess> m_app;
};

// A process that start-up refused because another one owns `home`.
void expect_refused(Owner& process, const fs::path& home) {
    EXPECT_EQ(process.exit_status(), 101);
    EXPECT_NE(process.stderr_text().find(in_use_line(home)), std::string::npos) << process.stderr_text();
}

// A Road whose driver uses the AppHome's home, so that either kind runs on the same one.
struct Site {
    AppHome app_home;
    Road road{{{"a.txt", "alpha\n"}}, k_scenario};
    fs::path home = app_home.corvane_home();
    Site() { road.home = home; }
    // The process a test follows (a driver is the Road's).
    std::unique_ptr<Owner> start(Kind kind) { return std::make_unique<Owner>(kind, app_home, road, false, std::vector<std::string>{}); }
    // Another process on the same home.
    std::unique_ptr<Owner> start_other(Kind kind, std::vector<std::string> extra_env = {}) {
        return std::make_unique<Owner>(kind, app_home, road, true, std::move(extra_env));
    }
    // The running owner's lock file is replaced, and another driver starts on the home.
    std::unique_ptr<Owner> replace_lock_and_start_other() {
        const fs::path lock = home / "corvane.lock";
        fs::remove(lock);
        write_file(lock, "");
        return start_other(Kind::Driver);
    }
};

struct Pair {
    Kind first;
    Kind second;
    // The second runs with a runtime directory of its own, so that it cannot reach the first
    // through the single-instance guard (a home shared between two sessions or machines).
    bool own_runtime_dir;
};

std::string pair_name(const testing::TestParamInfo<Pair>& info) {
    return std::string(name_of(info.param.first)) + "Then" + name_of(info.param.second);
}

class HomeOwnerPair : public testing::TestWithParam<Pair> {};

}  // namespace

TEST_P(HomeOwnerPair, TheSecondIsRefusedAndChangesNothing) {
    const Pair pair = GetParam();
    Site site;
    auto first = site.start(pair.first);
    ASSERT_TRUE(first->serves()) << first->stderr_text();
    first->capture_files();
    const fs::path stale = plant_stale_task(site.home);
    const auto before = home_tree(site.home);

    TempDir other_run;
    std::vector<std::string> env;
    if (pair.own_runtime_dir) env.push_back("XDG_RUNTIME_DIR=" + other_run.path().string());
    auto second = site.start_other(pair.second, env);
    expect_refused(*second, site.home);
    EXPECT_TRUE(fs::exists(stale / "workspace/file.txt")) << "the refused process removed nothing";
    EXPECT_EQ(home_tree(site.home), before) << "the running task and the journal are untouched";

    // The owner's task is whole.
    ASSERT_TRUE(first->serves());
    if (first->kind() == Kind::Driver) {
        site.road.run_agent();
        Json applied = site.road.apply();
        ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
        EXPECT_EQ(read_file(site.road.source / "a.txt"), "ALPHA\n");
    } else {
        EXPECT_NE(first->call("get_current_capture")["value"], Json(nullptr));
    }
    EXPECT_EQ(first->quit(), 0) << first->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, HomeOwnerPair,
                         testing::Values(Pair{Kind::Driver, Kind::Driver, false}, Pair{Kind::App, Kind::Driver, false},
                                         Pair{Kind::Driver, Kind::App, false}, Pair{Kind::App, Kind::App, true}),
                         pair_name);

class HomeOwnerKind : public testing::TestWithParam<Kind> {};

TEST_P(HomeOwnerKind, AKilledOwnerLeavesNoLockBehind) {
    Site site;
    {
        auto owner = site.start(GetParam());
        ASSERT_TRUE(owner->serves());
        EXPECT_EQ(mode_of(site.home / "corvane.lock"), 0600u);
        owner->kill();
    }
    const fs::path stale = plant_stale_task(site.home);
    auto next = site.start(GetParam());
    EXPECT_TRUE(next->serves()) << next->stderr_text();
    EXPECT_FALSE(fs::exists(stale)) << "the new owner cleaned up after the killed one";
    EXPECT_EQ(next->quit(), 0);
}

// The home is deleted while its owner runs, and another process starts on it: the new one makes
// the home again and owns it; the old one, next time it reaches the home, finds the lock file held
// by another process and stops using the home.
TEST_P(HomeOwnerKind, AHomeDeletedUnderItsOwnerHasOneOwnerAfterwards) {
    Site site;
    auto first = site.start(GetParam());
    ASSERT_TRUE(first->serves());
    fs::remove_all(site.home);

    auto second = site.start_other(Kind::Driver);
    bool second_serves = false;
    try {
        second_serves = second->serves();
    } catch (const std::exception&) {
        // Ended before answering: refused at start-up.
    }
    if (!second_serves) {
        // The app reaches its home by itself (its page asks for storage and settings), so it may
        // have made the home again and taken its lock before the driver started; a driver does
        // nothing unasked. Either way one process serves.
        ASSERT_EQ(GetParam(), Kind::App) << second->stderr_text();
        expect_refused(*second, site.home);
        EXPECT_TRUE(first->serves());
        return;
    }
    Json refused = first->call("get_storage_usage");
    ASSERT_FALSE(refused["ok"].get<bool>()) << dump(refused);
    EXPECT_NE(refused["error"].get<std::string>().find(lost_text(site.home)), std::string::npos) << dump(refused);
    // It stays refused, even for a capture, which would install a task in the other's home.
    Json capture = first->capture_outcome();
    EXPECT_EQ(capture["phase"], "failed") << dump(capture);
    EXPECT_NE(capture.value("error", "").find(lost_text(site.home)), std::string::npos)
        << dump(capture);
    EXPECT_TRUE(second->serves());
    EXPECT_FALSE(has_task(site.home)) << "the old owner made no task in the new owner's home";
    EXPECT_EQ(second->quit(), 0);
}

// The same, but the old owner reaches its home before the other process starts: it makes the home
// again, locks the new lock file and stays the owner.
TEST_P(HomeOwnerKind, AnOwnerThatRemakesItsHomeKeepsIt) {
    Site site;
    auto first = site.start(GetParam());
    ASSERT_TRUE(first->serves());
    fs::remove_all(site.home);
    ASSERT_TRUE(first->serves()) << first->stderr_text();
    EXPECT_TRUE(fs::exists(site.home / "corvane.lock"));

    auto second = site.start_other(Kind::Driver);
    expect_refused(*second, site.home);
    EXPECT_TRUE(first->serves());
    EXPECT_EQ(first->quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HomeOwnerKind, testing::Values(Kind::Driver, Kind::App),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(name_of(info.param)); });

// How a process is ended: the end of its input (the driver), the quit_app command, or a signal.
enum class Way { EndOfInput, QuitApp, Sigterm, Sigint };

struct Quit {
    Kind kind;
    Way way;
    const char* name;
};

class HomeOwnerQuit : public testing::TestWithParam<Quit> {};

// A clean quit, whichever way, closes the journal: the log and shared-memory files SQLite keeps
// beside it while it is open are gone.
TEST_P(HomeOwnerQuit, ClosesTheJournal) {
    const Quit q = GetParam();
    Site site;
    auto owner = site.start(q.kind);
    ASSERT_TRUE(owner->serves());
    const fs::path journal = site.home / "history.sqlite3";
    ASSERT_TRUE(fs::exists(journal.string() + "-wal")) << "the open journal keeps its log beside it";
    if (q.way == Way::EndOfInput) {
        EXPECT_EQ(owner->quit(), 0);
    } else if (q.way == Way::QuitApp) {
        owner->send_quit_app();
        EXPECT_EQ(owner->exit_status(), 0) << owner->stderr_text();
    } else {
        owner->signal(q.way == Way::Sigterm ? SIGTERM : SIGINT);
        EXPECT_EQ(owner->exit_status(), 0) << owner->stderr_text();
    }
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(journal.string() + "-wal"));
    EXPECT_FALSE(fs::exists(journal.string() + "-shm"));
}

INSTANTIATE_TEST_SUITE_P(Ways, HomeOwnerQuit,
                         testing::Values(Quit{Kind::Driver, Way::EndOfInput, "DriverEndOfInput"},
                                         Quit{Kind::Driver, Way::QuitApp, "DriverQuitApp"},
                                         Quit{Kind::Driver, Way::Sigterm, "DriverSigterm"},
                                         Quit{Kind::Driver, Way::Sigint, "DriverSigint"},
                                         Quit{Kind::App, Way::QuitApp, "AppQuitApp"},
                                         Quit{Kind::App, Way::Sigterm, "AppSigterm"}),
                         [](const testing::TestParamInfo<Quit>& info) { return std::string(info.param.name); });

// A process whose home another one took over leaves the journal's files alone when it quits: the
// log that the other owner's journal holds is not checkpointed into it.
TEST(HomeOwner, ADisplacedOwnerDoesNotCheckpointTheNewOwnersJournal) {
    Site site;
    auto first = site.start(Kind::Driver);
    ASSERT_TRUE(first->serves());
    auto second = site.replace_lock_and_start_other();
    ASSERT_TRUE(second->serves()) << second->stderr_text();

    // A write in the journal's log that only a checkpoint would move into the journal.
    const fs::path journal = site.home / "history.sqlite3";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE probe (x); INSERT INTO probe VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string before = read_file(journal);
    const auto wal_size = fs::file_size(journal.string() + "-wal");
    ASSERT_GT(wal_size, 0u);

    EXPECT_EQ(first->quit(), 0);
    EXPECT_EQ(read_file(journal), before);
    EXPECT_EQ(fs::file_size(journal.string() + "-wal"), wal_size);
    EXPECT_TRUE(second->serves());
    EXPECT_EQ(second->quit(), 0);
    EXPECT_FALSE(fs::exists(journal.string() + "-wal"));
}

// A lock file replaced while its owner runs: a process started then owns the new file, and the
// old owner stops using the home at its next use of it, before a capture could install a task.
TEST(HomeOwner, ALockFileReplacedUnderItsOwnerLeavesOneOwner) {
    Site site;
    auto first = site.start(Kind::Driver);
    ASSERT_TRUE(first->serves());
    auto second = site.replace_lock_and_start_other();
    ASSERT_TRUE(second->serves()) << second->stderr_text();
    Json capture = first->capture_outcome();
    EXPECT_EQ(capture["phase"], "failed") << dump(capture);
    EXPECT_NE(capture.value("error", "").find(lost_text(site.home)), std::string::npos)
        << dump(capture);
    EXPECT_FALSE(has_task(site.home)) << "no task was made in the other owner's home";
    EXPECT_TRUE(second->serves());
}

// A process whose home another one took over changes nothing there: every command that would
// write the home, or the user's files through its journal, answers the lost text, and the other's
// files stay byte for byte.
TEST(HomeOwner, ALostOwnersChangesAreRefusedAndTheOthersFilesStay) {
    Site site;
    auto first = site.start(Kind::Driver);
    ASSERT_TRUE(first->serves());
    fs::remove_all(site.home);
    auto second = site.start_other(Kind::Driver);
    ASSERT_TRUE(second->serves()) << second->stderr_text();
    const auto before = tree_of(site.home);
    ASSERT_TRUE(before.count("settings.json"));

    const std::pair<const char*, Json> k_changes[] = {
        {"set_language_preference", Json{{"value", "fr"}}},
        {"set_selected_model", Json{{"value", "agent"}}},
        {"set_workspace_access", Json{{"enabled", true}}},
        {"set_shortcut", Json{{"action", "openApp"}, {"value", "super+alt+p"}}},
        {"save_ai_models",
         Json::parse(R"({"input":{"models":[{"id":"agent","name":"Agent model","capability":"agent",)"
                     R"("kind":"custom-openai","baseUrl":"http://127.0.0.1:1/v1","model":"m","apiKey":"sk"}]}})")},
        {"apply_agent_changes", Json::object()},
        {"undo_last", Json{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}},
        {"get_storage_usage", Json::object()},
    };
    for (const auto& [cmd, args] : k_changes) {
        const Json answer = first->call(cmd, args);
        ASSERT_FALSE(answer["ok"].get<bool>()) << cmd << ": " << dump(answer);
        EXPECT_NE(answer["error"].get<std::string>().find(lost_text(site.home)), std::string::npos)
            << cmd << ": " << dump(answer);
    }
    EXPECT_EQ(first->call("get_language_preference")["value"], Json(nullptr)) << "the refused value was not kept";
    EXPECT_EQ(tree_of(site.home), before);
    EXPECT_EQ(second->quit(), 0);
}

// A lock file that is another file's name too is refused before anything is written through it.
TEST(HomeOwner, AHardLinkedLockFileIsRefusedAndTheOtherFileStays) {
    Site site;
    TempDir outside;
    fs::create_directories(site.home);
    const fs::path lock = site.home / "corvane.lock";
    const fs::path other = outside / "notes.txt";
    write_file(other, "the user's notes\n");
    fs::permissions(other, fs::perms(0644));
    fs::create_hard_link(other, lock);
    const fs::path stale = plant_stale_task(site.home);

    Headless driver(site.road.driver_args());
    EXPECT_EQ(driver.finish(), 101);
    EXPECT_NE(driver.stderr_text().find("Failed to setup app: error encountered during setup hook: " + lock.string() +
                                        " has other links"),
              std::string::npos)
        << driver.stderr_text();
    EXPECT_EQ(read_file(other), "the user's notes\n");
    EXPECT_EQ(mode_of(other), 0644u);
    EXPECT_TRUE(fs::exists(stale)) << "the refused start-up removed nothing";
}

struct BadLockFile {
    const char* name;
    // Puts something in place of the lock file, or answers the environment that makes opening
    // it fail.
    std::function<std::vector<std::string>(const fs::path& lock, const fs::path& outside)> plant;
    const char* says;
};

class HomeOwnerLockFile : public testing::TestWithParam<BadLockFile> {};

TEST_P(HomeOwnerLockFile, StartUpIsRefusedNamingTheLockFile) {
    Site site;
    TempDir outside;
    fs::create_directories(site.home);
    const fs::path lock = site.home / "corvane.lock";
    const std::vector<std::string> env = GetParam().plant(lock, outside.path());
    const fs::path stale = plant_stale_task(site.home);

    Headless driver(site.road.driver_args(), env);
    EXPECT_EQ(driver.finish(), 101);
    EXPECT_NE(driver.stderr_text().find("Failed to setup app: error encountered during setup hook: " + lock.string() +
                                        GetParam().says),
              std::string::npos)
        << driver.stderr_text();
    EXPECT_TRUE(fs::exists(stale)) << "the refused start-up removed nothing";
    EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing was made through a link";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HomeOwnerLockFile,
    testing::Values(
        BadLockFile{"LinkToNothing",
                    [](const fs::path& lock, const fs::path& outside) {
                        fs::create_symlink(outside / "lock", lock);
                        return std::vector<std::string>{};
                    },
                    " is a symbolic link"},
        BadLockFile{"LinkToAFile",
                    [](const fs::path& lock, const fs::path&) {
                        write_file(lock.parent_path() / "real.lock", "");
                        fs::create_symlink("real.lock", lock);
                        return std::vector<std::string>{};
                    },
                    " is a symbolic link"},
        BadLockFile{"Fifo",
                    [](const fs::path& lock, const fs::path&) {
                        EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
                        return std::vector<std::string>{};
                    },
                    " is not a regular file"},
        BadLockFile{"Directory",
                    [](const fs::path& lock, const fs::path&) {
                        fs::create_directories(lock);
                        return std::vector<std::string>{};
                    },
                    " is not a regular file"},
        BadLockFile{"Unopenable",
                    [](const fs::path&, const fs::path&) {
                        return std::vector<std::string>{"CORVANE_FAULTS=home_lock.open=13"};
                    },
                    " cannot be opened: Permission denied (os error 13)"}),
    [](const testing::TestParamInfo<BadLockFile>& info) { return std::string(info.param.name); });

// The undo key across runs of the real app, with the desktop's keyring: after a crash mid-Apply
// the keyring loses the undo key; the next start keeps the sealed group, says why it can no
// longer be opened, and the next Apply works with a new key.
#include <gtest/gtest.h>

#include "app_process.h"
#include "apply/road.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::test;

namespace {

const std::map<std::string, std::string> k_files = {{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}};
const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"b.txt","text":"BRAVO\n"}
)";

std::vector<std::string> bus_env() { return {"DBUS_SESSION_BUS_ADDRESS=" + Desktop::get().bus()}; }

size_t backups(const fs::path& home) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(home / "undo")) n += entry.path().extension() == ".cvb";
    return n;
}

}  // namespace

TEST(UndoKeyApp, AKeyTheKeyringLostKeepsItsGroupsAndTheNextApplyWorks) {
    const long kill_at = last_write_step(k_files, k_scenario);
    ASSERT_GT(kill_at, 0);
    AppHome home;
    Road r(k_files, k_scenario);
    r.home = home.corvane_home();
    r.credential_store = "secret";
    ASSERT_TRUE(apply_killed_at(r, kill_at, bus_env()));
    ASSERT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
    ASSERT_EQ(backups(r.home), 2u);

    // The keyring loses the undo key of this home.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", bus_env()[0]};
    ASSERT_EQ(run_tool({"secret-tool", "clear", "service", "corvane-undo-key", "account", "undo", "home",
                        fs::canonical(r.home).string()},
                       env)
                  .status,
              0);

    {
        AppProcess app(home);
        ASSERT_EQ(app.value("return true"), true);
        const std::string said = app.stderr_text();
        EXPECT_NE(said.find("The keyring no longer holds Corvane's undo key, so 1 undo group sealed with it can no "
                            "longer be opened (1 of them cut short by a crash: its files stay as the crash left "
                            "them). Folders: " +
                            fs::canonical(r.source).string() + "."),
                  std::string::npos)
            << said;
        app.send("await window.__CORVANE__.invoke('quit_app')");
        EXPECT_EQ(app.wait_exit(), 0);
    }
    EXPECT_EQ(backups(r.home), 2u) << "the group and its backups are kept";
    EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");

    // The app made a new key in the keyring: the next Apply is journaled with it and undoes.
    r.write_scenario(R"({"step":"write","path":"a.txt","text":"third\n"})" "\n");
    r.launch(bus_env());
    ASSERT_NO_FATAL_FAILURE(r.apply_and_undo("a.txt", "third\n", "ALPHA\n"));
    EXPECT_EQ(r.app->finish(), 0);
    EXPECT_EQ(r.app->stderr_text().find("undo key"), std::string::npos) << "the driver found the app's new key";
    EXPECT_EQ(backups(r.home), 2u);
}

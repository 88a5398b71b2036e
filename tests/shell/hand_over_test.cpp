/*
 * Feeds argument lists to hand_over_args and checks how each splits into a request for the
 * selection and a list of paths, with app links, web URLs and unknown options ending up in
 * neither.
 */
#include <gtest/gtest.h>

#include "hand_over.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::shell;

TEST(HandOverArgs, SelectionPathsAndWhatIsLeftToTheShell) {
    test::TempDir dir;
    // Written to disk because its case is about an existing file: the colon in the name must not
    // turn it into a URL.
    test::write_file(dir / "notes:2024.txt", "x");
    const std::string odd = (dir / "notes:2024.txt").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool send_selection;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"plain launch", {}, false, {}},
        {"scheme URLs and other URLs", {"corvane://auth/callback?code=1", "https://example.com/"}, false, {}},
        {"send selection", {"--send-selection"}, true, {}},
        {"paths, absolute and relative", {"/home/u/a.txt", "b c.md"}, false, {"/home/u/a.txt", "b c.md"}},
        {"file URLs become paths", {"file:///home/u/b%20c.md", "file://localhost/etc/x"}, false, {"/home/u/b c.md", "/etc/x"}},
        {"file URLs of another host are not", {"file://far.example/etc/x"}, false, {}},
        {"an existing file whose name looks like a URL", {odd}, false, {odd}},
        {"unknown options are not paths", {"--verbose", "-x"}, false, {}},
        {"paths win over the selection", {"--send-selection", "/tmp/a"}, false, {"/tmp/a"}},
    };
    for (const auto& c : cases) {
        HandOverArgs got = hand_over_args(c.args);
        EXPECT_EQ(got.send_selection, c.send_selection) << c.name;
        EXPECT_EQ(got.paths, c.paths) << c.name;
        // False for the URL and unknown-option cases too, although their argument lists are not
        // empty.
        EXPECT_EQ(got.any(), c.send_selection || !c.paths.empty()) << c.name;
    }
}

/*
 * Checks how fill puts values into the "{}" marks of a pattern, including too few values, too
 * many, and values that hold "{}" themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/message.h"

using corvane::fill;

namespace {

TEST(Fill, PlaceholdersTakeTheValuesFromLeftToRight) {
    struct Case {
        std::string got;
        std::string want;
    };
    // A surplus value is dropped and a surplus mark stays as text. Only the exact pair "{}" takes
    // a value, so "{ }" and "{x}" are copied and "v" goes to the third group.
    const Case cases[] = {
        {fill("{} is read-only", "/home/u/a.txt"), "/home/u/a.txt is read-only"},
        {fill("failed ({}); rollback failed ({})", "first", "second"), "failed (first); rollback failed (second)"},
        {fill("no placeholder", "unused"), "no placeholder"},
        {fill("{} and {}", "only one"), "only one and {}"},
        {fill("{}{}", "", "b"), "b"},
        {fill("{ } {x} {}", "v"), "{ } {x} v"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A file name may hold "{}" itself: it is copied as it is, and the next value still goes to the
// pattern's own next placeholder.
TEST(Fill, AValueHoldingPlaceholdersIsNeverFilledAgain) {
    // If the filled text were scanned again, the second value would land in the "{}" of this path
    // and the pattern's last mark would stay empty.
    const std::string rollback = "/home/u/{}.txt changed before Apply rollback";
    const std::string failure = "/home/u/b{}{}.txt changed during Apply";
    EXPECT_EQ(fill("Agent Apply failed and rollback also failed ({}). Inspect the workspace before continuing: {}",
                   rollback, failure),
              "Agent Apply failed and rollback also failed (/home/u/{}.txt changed before Apply rollback). Inspect the "
              "workspace before continuing: /home/u/b{}{}.txt changed during Apply");
}

}  // namespace

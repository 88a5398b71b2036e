/*
 * Checks the JSON text of the model's records: the order of keys, which missing values are left
 * out and which are written as null, and what happens to bad UTF-8. Whole texts are compared, so a
 * renamed or reordered key fails.
 */
#include <gtest/gtest.h>

#include "model/records.h"

using namespace corvane;
using namespace corvane::model;

TEST(Records, CaptureResultOmitsEmptyAndAbsentKeys) {
    // The two empty lists and the two absent values are the four keys missing from the text below.
    CaptureResult bare{3, "selection", "Text", 5, {}, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(dump(to_json(bare)), R"({"captureId":3,"captureKind":"selection","displayName":"Text","byteLength":5})");
    CaptureResult full{4, "files", "a.png", 9, {"a.png"}, {"a.png"}, "image", "a.png"};
    EXPECT_EQ(dump(to_json(full)),
              R"({"captureId":4,"captureKind":"files","displayName":"a.png","byteLength":9,"selectedPaths":["a.png"],)"
              R"("filePaths":["a.png"],"primaryContentKind":"image","primaryPath":"a.png"})");
}

TEST(Records, ChangeKeepsNullsAndHasSortedFreeForm) {
    // Unlike a capture result, this record writes an absent value as null, here the original hash
    // and text of a created file.
    AgentWorkspaceChange created{"n.txt", "created", "text", std::nullopt, "ab", std::nullopt, "hi", 2};
    EXPECT_EQ(dump(to_json(created)),
              R"({"path":"n.txt","kind":"created","contentKind":"text","originalHash":null,"proposedHash":"ab",)"
              R"("originalText":null,"proposedText":"hi","byteLength":2})");
    // The same record in free form has its keys in alphabetical order, so byteLength moves from
    // last to first.
    EXPECT_EQ(dump(to_free_json(created)),
              R"({"byteLength":2,"contentKind":"text","kind":"created","originalHash":null,"originalText":null,)"
              R"("path":"n.txt","proposedHash":"ab","proposedText":"hi"})");
}

TEST(Records, ApplyResultWritesStatusWithCapitalsAndNullGroupLast) {
    // Only status and message are set, so the other keys show the defaults.
    AgentApplyResult result;
    result.status = SessionStatus::ClipboardOnly;
    result.message = "m";
    EXPECT_EQ(dump(to_json(result)),
              R"({"status":"ClipboardOnly","message":"m","undoAvailable":false,"appliedPaths":[],)"
              R"("remainingChanges":[],"undoGroupId":null})");
}

TEST(Records, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
    DiffSpan span{"equal", std::string("a\xff" "b")};
    EXPECT_EQ(dump(to_json(span)), "{\"kind\":\"equal\",\"text\":\"a\xEF\xBF\xBD" "b\"}");
}

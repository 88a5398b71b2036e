/*
 * Turns the core's records into JSON values, one overload of `to_json` per record type. Members
 * are assigned in the order the output must have, so moving a line changes the serialised form.
 * Larger records build on the smaller overloads: apply and undo results pass their remaining
 * changes to the list overload, which converts them one by one.
 */
#include "model/records.h"

namespace corvane::model {

namespace {
// Keeps the key present with null when there is no value; an empty string stays "" and so remains
// distinct from none.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}
Json text_list(const std::vector<std::string>& values) {
    // Starting from an explicit array makes an empty input give [] rather than null.
    Json list = Json::array();
    for (const auto& v : values) list.push_back(v);
    return list;
}
}  // namespace

// The texts are part of the serialised apply result, so changing one changes what its readers
// receive. The switch has no default; a value without a case falls through to the last return and
// reads as "Captured".
const char* to_string(SessionStatus status) {
    switch (status) {
    case SessionStatus::Captured: return "Captured";
    case SessionStatus::Generating: return "Generating";
    case SessionStatus::ReviewReady: return "ReviewReady";
    case SessionStatus::Applying: return "Applying";
    case SessionStatus::Applied: return "Applied";
    case SessionStatus::ClipboardOnly: return "ClipboardOnly";
    case SessionStatus::Undone: return "Undone";
    }
    return "Captured";
}

Json to_json(const CaptureResult& v) {
    Json j = Json::object();
    j["captureId"] = v.capture_id;
    j["captureKind"] = v.capture_kind;
    j["displayName"] = v.display_name;
    j["byteLength"] = v.byte_length;
    // Empty lists and unset primary fields leave their keys out altogether, unlike the optional
    // fields of a workspace change, which are written as null. A reader has to test for the key
    // itself.
    if (!v.selected_paths.empty()) j["selectedPaths"] = text_list(v.selected_paths);
    if (!v.file_paths.empty()) j["filePaths"] = text_list(v.file_paths);
    if (v.primary_content_kind) j["primaryContentKind"] = *v.primary_content_kind;
    if (v.primary_path) j["primaryPath"] = *v.primary_path;
    return j;
}

Json to_json(const AgentWorkspaceChange& v) {
    Json j = Json::object();
    j["path"] = v.path;
    j["kind"] = v.kind;
    j["contentKind"] = v.content_kind;
    j["originalHash"] = optional_text(v.original_hash);
    j["proposedHash"] = optional_text(v.proposed_hash);
    j["originalText"] = optional_text(v.original_text);
    j["proposedText"] = optional_text(v.proposed_text);
    j["byteLength"] = v.byte_length;
    return j;
}

// Goes through `to_json` so that key names and null rules are defined once for both JSON forms;
// only the key order differs.
FreeJson to_free_json(const AgentWorkspaceChange& v) {
    return to_free(to_json(v));
}

Json to_json(const DiffSpan& v) {
    Json j = Json::object();
    j["kind"] = v.kind;
    j["text"] = v.text;
    return j;
}

Json to_json(const std::vector<AgentWorkspaceChange>& values) {
    Json list = Json::array();
    for (const auto& v : values) list.push_back(to_json(v));
    return list;
}

Json to_json(const std::vector<DiffSpan>& values) {
    Json list = Json::array();
    for (const auto& v : values) list.push_back(to_json(v));
    return list;
}

Json to_json(const AgentApplyResult& v) {
    Json j = Json::object();
    j["status"] = to_string(v.status);
    j["message"] = v.message;
    j["undoAvailable"] = v.undo_available;
    // Written even when empty, as [], so this key can be relied on.
    j["appliedPaths"] = text_list(v.applied_paths);
    j["remainingChanges"] = to_json(v.remaining_changes);
    j["undoGroupId"] = optional_text(v.undo_group_id);
    return j;
}

Json to_json(const AgentUndoResult& v) {
    Json j = Json::object();
    j["message"] = v.message;
    j["undonePaths"] = text_list(v.undone_paths);
    j["remainingChanges"] = to_json(v.remaining_changes);
    return j;
}

Json to_json(const ImagePreview& v) {
    Json j = Json::object();
    j["path"] = v.path;
    j["mimeType"] = v.mime_type;
    j["dataUrl"] = v.data_url;
    j["byteLength"] = v.byte_length;
    return j;
}

Json to_json(const ImageVersionPreview& v) {
    Json j = Json::object();
    j["id"] = v.id;
    j["path"] = v.path;
    j["mimeType"] = v.mime_type;
    j["dataUrl"] = v.data_url;
    j["byteLength"] = v.byte_length;
    return j;
}

}  // namespace corvane::model

#pragma once
// The installation's one identity, kept in installation.json in the home, and the anonymous
// installation heartbeat. Safe from any thread; every call reads the document again.
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::installation {

// Answers the id, creating the document on first use (taking over a UUID device id that an
// earlier version left in auth.json). Serialised by one process-wide lock.
Result<std::string> load_or_create_id();

// Whether the text is a UUID in an accepted form: 32 hex digits, hyphenated (36), hyphenated in
// braces (38) or hyphenated behind "urn:uuid:" (45); hex digits in either case.
bool is_accepted_uuid(std::string_view text);

// The heartbeat request body (compact JSON, keys in byte order) for an id.
std::string heartbeat_body(const std::string& installation_id);

// POSTs the heartbeat to the vendor service; never reads the answer's body.
Result<void> report_store_installation();

}  // namespace corvane::installation

#pragma once
// The installation's one identity, kept in installation.json in the home. The account sends it as
// its device id and the installation heartbeat reports it. Safe from any thread; every call reads
// the document again.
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

}  // namespace corvane::installation

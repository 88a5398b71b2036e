#pragma once
// Standard reason phrases of HTTP status codes. A server's own reason text is never shown: every
// text that names a status takes its phrase from this table. Safe from any thread.
#include <string>
#include <string_view>

namespace corvane::http {

// The registered phrase of the status, or an empty view when the number has none.
std::string_view reason_phrase(int status);

// The status as shown to the user: the number, one space and its phrase, for example
// "401 Unauthorized"; a number without a phrase gives "599 <unknown status code>".
std::string status_text(int status);

}  // namespace corvane::http

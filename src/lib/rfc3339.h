// The fields of an RFC 3339 date-time: YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|±HH:MM).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::rfc3339 {

struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string fraction;  // the digits after the point, as written (may be empty)
    char offset_sign = '+';
    int offset_hours = 0, offset_minutes = 0;
};

// Checks the form and the ranges of each field (a leap second 60 is accepted); nothing else.
std::optional<DateTime> parse(std::string_view text);

}  // namespace corvane::rfc3339

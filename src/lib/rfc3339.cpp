/*
 * Reads a date-time by fixed positions: the date and time fields first, then an optional fraction
 * of any length, then the required zone, which must end the text. A failed check gives nullopt.
 */
#include "lib/rfc3339.h"

namespace corvane::rfc3339 {

std::optional<DateTime> parse(std::string_view t) {
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > t.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    DateTime d;
    // Twenty characters are the 19 up to the seconds plus at least one for the zone; testing the
    // size first keeps the indexing that follows in range.
    if (t.size() < 20 || !digits(0, 4, d.year) || t[4] != '-' || !digits(5, 2, d.month) || t[7] != '-' ||
        !digits(8, 2, d.day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, d.hour) ||
        t[13] != ':' || !digits(14, 2, d.minute) || t[16] != ':' || !digits(17, 2, d.second))
        return std::nullopt;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 60)
        return std::nullopt;
    size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') d.fraction.push_back(t[pos++]);
        if (d.fraction.empty()) return std::nullopt;
    }
    if (pos >= t.size()) return std::nullopt;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        d.offset_sign = t[pos];
        // With the sign at pos, the hours start at pos + 1, the colon is at pos + 3 and the
        // minutes start at pos + 4: six characters in all. Only the colon needs a bounds test
        // here, as digits() makes its own.
        if (!digits(pos + 1, 2, d.offset_hours) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
            !digits(pos + 4, 2, d.offset_minutes) || d.offset_hours > 23 || d.offset_minutes > 59)
            return std::nullopt;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    return d;
}

}  // namespace corvane::rfc3339

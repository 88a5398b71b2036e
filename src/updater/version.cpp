/*
 * Orders version texts by semantic-version precedence and rewrites RFC 3339 times for display. A
 * version is split into three numbers and a list of pre-release identifiers; the numbers decide
 * first and the identifiers break ties. Both public functions keep no state and answer nullopt for
 * text they cannot read.
 */
#include "updater/version.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "lib/rfc3339.h"

namespace corvane::updater {

namespace {

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    // Empty for a final release, which compare_versions ranks above any pre-release of the same
    // three numbers.
    std::vector<std::string> pre;
};

bool parse_number(std::string_view s, uint64_t& out) {
    // "0" passes, but "", "01", "1a" and values beyond 64 bits fail; the last two are caught by
    // requiring from_chars to succeed and consume the whole text.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool is_numeric(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

std::optional<Version> parse(std::string_view text) {
    // Build metadata is cut first because it may contain a dash: in "1.0.0+a-b" the "b" would
    // otherwise be taken for a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view core = text;
    std::string_view pre;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
    }
    Version v;
    uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        std::string_view piece = i < 2 ? core.substr(0, dot) : core;
        if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, *parts[i])) return std::nullopt;
        if (i < 2) core = core.substr(dot + 1);
    }
    while (!pre.empty()) {
        auto dot = pre.find('.');
        std::string_view id = pre.substr(0, dot);
        if (id.empty()) return std::nullopt;
        v.pre.emplace_back(id);
        if (dot == std::string_view::npos) break;
        pre = pre.substr(dot + 1);
        // Catches a trailing dot as in "1.0.0-beta.", which would otherwise end the loop
        // unnoticed.
        if (pre.empty()) return std::nullopt;
    }
    return v;
}

int compare_identifiers(const std::string& a, const std::string& b) {
    bool an = is_numeric(a), bn = is_numeric(b);
    if (an && bn) {
        // Numeric identifiers are compared as text, so long ones cannot overflow: "9" sorts before
        // "10" by length, and equal lengths sort by digits.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // A numeric identifier ranks below one with other characters, so 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (an != bn) return an ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
    auto a = parse(a_text), b = parse(b_text);
    if (!a || !b) return std::nullopt;
    for (auto [x, y] : {std::pair{a->major, b->major}, {a->minor, b->minor}, {a->patch, b->patch}})
        if (x != y) return x < y ? -1 : 1;
    if (a->pre.empty() || b->pre.empty()) {
        if (a->pre.empty() && b->pre.empty()) return 0;
        return a->pre.empty() ? 1 : -1;
    }
    for (size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i)
        if (int c = compare_identifiers(a->pre[i], b->pre[i])) return c;
    if (a->pre.size() == b->pre.size()) return 0;
    // When all shared identifiers are equal, the longer list wins: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    return a->pre.size() < b->pre.size() ? -1 : 1;
}

std::optional<std::string> published_at_text(std::string_view t) {
    auto d = rfc3339::parse(t);
    if (!d || d->fraction.size() > 9) return std::nullopt;
    std::string fraction = d->fraction;
    // Padding to nine digits and then stripping zeros down to one gives an absent fraction the
    // text "0" and turns "250" into "25".
    fraction.resize(9, '0');
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // A zero offset is shown with a plus, so "-00:00" and "+00:00" give the same text.
    const char sign = d->offset_hours == 0 && d->offset_minutes == 0 ? '+' : d->offset_sign;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", d->year, d->month, d->day,
                  d->hour, d->minute, d->second, fraction.c_str(), sign, d->offset_hours, d->offset_minutes);
    return std::string(buffer);
}

}  // namespace corvane::updater

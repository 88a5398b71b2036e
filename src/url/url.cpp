/*
 * Parses absolute URLs with the state machine of the WHATWG URL standard and writes them back in
 * normalised form. parse cleans the input and hands it to basic_parse, which walks it byte by byte
 * and fills a Url; host text branches off to parse_host, which chooses between IPv6, opaque, IPv4
 * and domain handling. Components are stored already percent-encoded, so href and pathname just
 * join them. set_pathname enters the same machine at the path states. The form decoder at the end
 * stands apart and shares the percent decoder.
 */
#include "url/url.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <idn2.h>

#include "lib/fs.h"
#include "lib/hex.h"
#include "lib/utf8.h"

namespace corvane::url {

namespace {

constexpr char k_eof = '\0';  // the end marker; a NUL in the input is handled before it is read

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked is_hex first; other characters give a meaningless number. "F"
// becomes 'f' - 'a' + 10 = 15.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    return to_lower(static_cast<char>(c)) - 'a' + 10;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The comparison is exact, so the scheme must already be lower case, which the parser sees to
// while collecting it. "file" is special although default_port has no entry for it.
bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Bytes above 0x7E include every byte of a multi-byte UTF-8 character, so "é" becomes
    // "%C3%A9". "%" belongs to none of the sets, which lets escapes already in the input pass
    // unchanged instead of being encoded twice.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        // The backtick is left alone in a query although a fragment encodes it, so a change to one
        // of these two sets does not carry over to the other.
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static const char* digits = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

std::string percent_decode(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // Malformed or cut-off escapes are copied as they stand: "%zz" and a final "%4" stay
        // literal. The result can hold arbitrary bytes, including NUL and invalid UTF-8, so
        // callers must check or repair it.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Applied directly to opaque hosts, where "%" is allowed because escapes remain in the text.
// forbidden_domain adds "%", since a domain has been decoded by then.
bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// --- IPv4 -------------------------------------------------------------------------------------

// The standard's IPv4 number parser; values beyond 2^32 saturate (they fail later either way).
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    // The prefix selects the radix: "0x1F" is 31, "010" is 8 and "08" fails. A lone "0" is too
    // short for the octal branch and is read as decimal.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    // What is left of a bare "0x" counts as zero, not as an error.
    if (in.empty()) return 0;
    uint64_t value = 0;
    for (char ch : in) {
        unsigned char c = static_cast<unsigned char>(ch);
        int digit;
        if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else return std::nullopt;
        value = value * radix + digit;
        // The cap keeps the product below 2^45, so arbitrarily long digit strings cannot overflow.
        // 2^40 is still above the largest limit in parse_ipv4, 2^32, so a capped value is refused
        // there.
        if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
    }
    return value;
}

// Gives one part more than there are dots, so the result has at least one element and back() is
// valid even for empty input. The parts are views and must not outlive the text they were cut
// from.
std::vector<std::string_view> split_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = in.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(in.substr(start));
            return parts;
        }
        parts.push_back(in.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view in) {
    auto parts = split_dots(in);
    // One trailing dot is ignored, so "1.2.3.4." is still treated as an address.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
        // A part made of digits counts even when it is no valid number: "09" is not octal, yet the
        // host must go to parse_ipv4 and fail there instead of passing as a domain name.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all bytes the earlier ones leave over. "127.1" has two parts, so the
    // limit is 2^24 and the address is 127 * 2^24 + 1, written as 127.0.0.1. With four parts the
    // limit is 256.
    uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 255);
    }
    return out;
}

// --- IPv6 -------------------------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<uint16_t, 8> address{};
    int piece_index = 0;
    // Index of the piece right after "::", or -1 while none has been seen. At most one "::" is
    // accepted, because two would leave the number of omitted pieces open.
    int compress = -1;
    size_t p = 0;
    // Reading past the end gives 0, which matches no colon, dot or digit, so the code can look
    // ahead without a length test.
    auto at = [&](size_t i) -> unsigned char { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0; };
    if (at(p) == ':') {
        // A leading colon is valid only as half of "::". Both are consumed together, and piece 0
        // stays zero.
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece_index;
    }
    while (p < in.size()) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0, length = 0;
        // Stops after four digits; a fifth is then neither a colon nor a dot and is refused below.
        while (length < 4 && p < in.size() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (p < in.size() && at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to an embedded IPv4 address, so the pointer goes
            // back to read them as decimal. That address fills two pieces, hence the limit of 6 on
            // the index.
            p -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (p >= in.size() || !is_digit(at(p))) return std::nullopt;
                while (p < in.size() && is_digit(at(p))) {
                    int number = at(p) - '0';
                    // The first digit sets the number and later ones extend it. A leading zero
                    // admits no further digit, so "0" passes and "01" fails.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal bytes share a piece: for "1.2" it becomes 1 and then 1 * 256 + 2 =
                // 0x0102. The index therefore advances after the second and the fourth number.
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (p < in.size() && at(p) == ':') {
            ++p;
            // A single colon at the very end has no piece after it, so "1:" fails, while "1::"
            // continues with the second colon.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // The pieces read after "::" move to the end and zeros take their place. In "1::2"
        // compress is 2 and piece_index is 3, so one swap exchanges pieces 2 and 7, giving 1, six
        // zeros and 2.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" exactly eight pieces are required.
        return std::nullopt;
    }

    // Serialise: the first longest run of two or more zero pieces is compressed.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // best_length starts at 1 and the comparison is strict, so a single zero is never
        // compressed and the earlier of two equal runs is kept.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // After an earlier piece its separating colon is already in the output, so one more
            // completes "::"; at the start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += hex::encode_number(address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    // The brackets are part of the stored host, so href can append a port without telling address
    // kinds apart.
    return out;
}

// --- Hosts ------------------------------------------------------------------------------------

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    bool punycode = false;
    if (ascii) {
        for (auto label : split_dots(domain)) {
            // A label starting with "xn--" sends even an ASCII domain through the IDNA library,
            // which then gets to reject invalid Punycode. Other ASCII domains take the short route
            // and are just lower-cased.
            if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-')
                punycode = true;
        }
    }
    std::string result;
    if (ascii && !punycode) {
        result = domain;
        for (char& c : result) c = to_lower(c);
    } else {
        char* out = nullptr;
        // Non-transitional processing keeps characters such as "ß" distinct instead of mapping
        // them to "ss". The input is normalised to NFC by the library, and the returned buffer
        // must be released with idn2_free.
        int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        if (rc != IDN2_OK || !out) {
            if (out) idn2_free(out);
            return std::nullopt;
        }
        result = out;
        idn2_free(out);
    }
    // The test runs on the final form because both percent-decoding and IDNA mapping can produce
    // forbidden characters: "a%2Fb" arrives here as "a/b" and fails.
    if (result.empty()) return std::nullopt;
    for (unsigned char c : result)
        if (forbidden_domain(c)) return std::nullopt;
    return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input[0] == '[') {
        if (input.back() != ']') return std::nullopt;
        // The outer brackets are cut off before parsing. A lone "[" has already failed, because
        // its last character is not "]".
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of non-special schemes are neither decoded, lower-cased nor read as IPv4. An empty one
    // is allowed and yields an empty string.
    if (is_opaque) {
        std::string out;
        for (unsigned char c : input) {
            if (forbidden_host(c)) return std::nullopt;
            append_encoded(out, c, EncodeSet::C0);
        }
        return out;
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::nullopt;
    // Decided on the decoded ASCII form, so "%31.1" becomes "1.1" and then 1.0.0.1. Once the last
    // label looks numeric, a failed IPv4 parse fails the host; there is no fallback to a name.
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// --- Path helpers -----------------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}
bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
// Escaped dots count as dots, so "%2e%2E" removes a segment just as ".." does.
bool double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

void shorten_path(Url& url) {
    // A drive letter that is the sole segment of a file URL acts as the root, so ".." after "C:"
    // leaves it in place.
    if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// The state says how the next byte is read. The machine is entered at SchemeStart for a whole URL
// and at PathStart for the pathname setter.
enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Removes tabs and newlines; a whole URL also loses leading and trailing C0 controls and spaces.
std::string preprocess(std::string_view input, bool trim) {
    size_t begin = 0, end = input.size();
    while (trim && begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (trim && end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    for (size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
    return out;
}

// The basic URL parser without a base. With `override_state` it runs the path setter on `url`.
bool basic_parse(const std::string& input, Url& url, std::optional<State> override_state) {
    // Returning false stops at once and leaves in `url` whatever was stored so far, so a failed
    // result must be discarded.
    State state = override_state.value_or(State::SchemeStart);
    std::string buffer;
    // These flags last for the whole run: whether "@" has been seen, whether a colon falls within
    // an IPv6 literal, and whether user info has passed from name to password.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const size_t n = input.size();
    // A pointer past the end reads as the end marker; pointer may step back below zero by one.
    for (long pointer = 0;; ++pointer) {
        // The end and a NUL byte in the input both give c == 0, so states that must tell them
        // apart test eof instead of c.
        bool eof = pointer >= static_cast<long>(n);
        unsigned char c = eof ? k_eof : static_cast<unsigned char>(input[pointer]);
        auto remaining_starts = [&](char ch) { return pointer + 1 < static_cast<long>(n) && input[pointer + 1] == ch; };
        // Read anew on each turn because the scheme is filled in during the same loop.
        bool special = url.is_special();
        switch (state) {
            case State::SchemeStart:
                if (!eof && is_alpha(c)) {
                    buffer += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    return false;  // no scheme, and there is no base
                }
                break;
            case State::Scheme:
                if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += to_lower(static_cast<char>(c));
                } else if (!eof && c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts('/')) {
                        state = State::PathOrAuthority;
                        // Skips the slash just examined, so PathOrAuthority looks at the byte
                        // after it.
                        ++pointer;
                    } else {
                        url.opaque_path = std::string();
                        state = State::OpaquePath;
                    }
                } else {
                    return false;
                }
                break;
            case State::SpecialAuthoritySlashes:
                if (!eof && c == '/' && remaining_starts('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    // Stepping back cancels the loop's increment, so the next state reads the same
                    // byte again. Missing slashes are tolerated this way: "https:host" still
                    // reaches Authority.
                    --pointer;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                // Surplus slashes and backslashes are skipped until some other byte begins the
                // authority.
                if (eof || (c != '/' && c != '\\')) {
                    state = State::Authority;
                    --pointer;
                }
                break;
            case State::PathOrAuthority:
                if (!eof && c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::Authority:
                if (!eof && c == '@') {
                    // A further "@" shows that the previous one was user info, so it is put back
                    // in escaped form: in "a@b@h" the user name becomes "a%40b" and the host "h".
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Just the first colon separates name from password; later ones are
                        // encoded into the password as "%3A".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return false;
                    // The buffered text after the last "@" turned out to be host and port, so the
                    // pointer returns to its start. For "host" it moves back 5, and the loop's
                    // increment lands on "h".
                    pointer -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // A colon inside brackets belongs to an IPv6 literal; outside them it starts the
                // port and needs a host before it.
                if (!eof && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return false;
                    auto host = parse_host(buffer, !special);
                    if (!host) return false;
                    url.host = *host;
                    buffer.clear();
                    state = State::Port;
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --pointer;
                    if (special && buffer.empty()) return false;
                    auto host = parse_host(buffer, !special);
                    if (!host) return false;
                    url.host = *host;
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (!eof && is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<unsigned long>(d - '0');
                            // Tested after each digit, so a long digit string is refused before
                            // the value can overflow.
                            if (port > 65535) return false;
                        }
                        auto def = default_port(url.scheme);
                        // A port equal to the scheme's default is dropped, so ":443" on https
                        // compares and prints like no port at all. An empty port, as in "h:/", is
                        // accepted and leaves none set.
                        if (def && *def == port) url.port.reset();
                        else url.port = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    return false;
                }
                break;
            case State::File:
                url.scheme = "file";
                url.host = std::string();
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::FileSlash:
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::FileHost:
                if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    // A drive letter in host position is really the start of the path. The buffer
                    // is deliberately not cleared, so the Path state takes "C:" as its first
                    // segment.
                    if (windows_drive_letter(buffer)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = std::string();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return false;
                        // "localhost" in a file URL means the same as no host, so both are stored
                        // as empty.
                        url.host = *host == "localhost" ? std::string() : *host;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    // At the end of input this step back still gives Path one turn, which pushes
                    // an empty segment; a special URL without a path thus gets "/".
                    if (eof || (c != '/' && c != '\\')) --pointer;
                } else if (!override_state && !eof && c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (!override_state && !eof && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (!eof) {
                    state = State::Path;
                    if (c != '/') --pointer;
                } else if (override_state && !url.host) {
                    // An empty pathname set on a URL without a host becomes one empty segment,
                    // which prints as "/".
                    url.path.emplace_back();
                }
                break;
            case State::Path:
                // When a pathname is being set, "?" and "#" do not end the path; they fall through
                // to append_encoded and become "%3F" and "%23".
                if (eof || c == '/' || (special && c == '\\') || (!override_state && (c == '?' || c == '#'))) {
                    bool slash = !eof && (c == '/' || (special && c == '\\'));
                    // Dot segments are resolved as they are completed. "/a/../b" pushes "a",
                    // removes it and pushes "b". One at the end leaves an empty segment, so "/a/."
                    // becomes "/a/" and "/a/.." becomes "/".
                    if (double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        // The older form "C|" is rewritten to "C:", the form shorten_path
                        // recognises as a drive root.
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (!eof && c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (!eof && c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, c, EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (!eof && c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (!eof && c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (!eof) {
                    append_encoded(*url.opaque_path, c, EncodeSet::C0);
                }
                break;
            case State::Query:
                if (eof || c == '#') {
                    for (unsigned char b : buffer)
                        append_encoded(*url.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (!eof) {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                if (!eof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
                break;
        }
        // The end takes part as one final turn, so each state can flush its buffer. A state that
        // stepped back from the end makes this test fail, and its successor sees the end as well.
        if (pointer >= static_cast<long>(n)) break;
    }
    return true;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::pathname() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (has_credentials()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without a host, a path whose first segment is empty would print as "//" and be read back
        // as an authority. The "/." prefix prevents that: scheme "foo" with segments "" and "x"
        // gives "foo:/.//x", which parses to the same path.
        out += "/.";
    }
    out += pathname();
    // A query that is present but empty still prints its "?", so it stays distinct from no query;
    // the fragment works likewise.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

void Url::set_pathname(std::string_view input) {
    // An opaque path has no segments to replace, so the call leaves it unchanged.
    if (opaque_path) return;
    path.clear();
    // The result can be ignored because the states reachable from here, PathStart and Path, have
    // no failing branch. Outer spaces are kept and end up encoded as "%20".
    basic_parse(preprocess(input, false), *this, State::PathStart);
}

std::optional<Url> parse(std::string_view input) {
    Url url;
    if (!basic_parse(preprocess(input, true), url, std::nullopt)) return std::nullopt;
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // The last round sets start to size + 1, which ends the loop. After a trailing "&" one more
    // round runs with an empty sequence, which is skipped.
    while (start <= input.size()) {
        size_t end = input.find('&', start);
        if (end == std::string_view::npos) end = input.size();
        std::string sequence(input.substr(start, end - start));
        start = end + 1;
        if (sequence.empty()) continue;
        // Plus signs become spaces before decoding, so an escaped plus survives: "a+b=c%2Bd" gives
        // "a b" and "c+d".
        for (char& c : sequence)
            if (c == '+') c = ' ';
        // The first "=" in the still-encoded text separates name and value: "a=b=c" gives "a" and
        // "b=c", and an escaped "%3D" does not split. Without any "=" the value is empty. Repeated
        // names are kept in input order.
        size_t eq = sequence.find('=');
        std::string name = eq == std::string::npos ? sequence : sequence.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : sequence.substr(eq + 1);
        // The UTF-8 repair comes after decoding because escapes such as "%FF" can introduce
        // invalid bytes.
        out.emplace_back(utf8::lossy(percent_decode(name)), utf8::lossy(percent_decode(value)));
    }
    return out;
}

}  // namespace corvane::url

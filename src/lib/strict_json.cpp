/*
 * Parses JSON text by recursive descent into sorted or ordered values, and words the kind of a
 * value for messages. Both entry functions build a Parser for one run, which reads a single value;
 * parse_value picks the reader by the first character, and arrays and objects call it again for
 * their contents. The readers share one cursor with its line and column, so an error tells where
 * reading stopped. The first error ends the parse and is passed up through TRY.
 */
#include "lib/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <type_traits>

#include "lib/utf8.h"

namespace corvane::strict_json {

namespace {

// J is FreeJson (keys sorted) or Json (keys in the order they were read).
template <class J>
class Parser {
public:
    // Text and options are referred to, not copied, so both must outlive the parser.
    Parser(std::string_view text, const Options& options) : m_text(text), m_options(options) {}

    Result<J> run() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        J value;
        if (auto r = parse_value(value, 0); !r) return r.release_error();
        skip_ws();
        if (!at_end()) return fail("trailing characters");
        return value;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    // Reads the current character, so it must not be called at the end. Code that moves m_pos
    // without it has to keep the column itself and must not pass a newline.
    void advance() {
        if (m_text[m_pos] == '\n') {
            ++m_line;
            m_column = 0;
        } else {
            ++m_column;
        }
        ++m_pos;
    }

    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                advance();
            else
                break;
        }
    }

    // Position of the next character (1-based column); at the end, the last column read.
    Error fail(const std::string& what) const {
        // In "[x" one character has been read, so the x is reported at column 2; "tru" ends too
        // early and is reported at column 3.
        std::size_t column = at_end() ? m_column : m_column + 1;
        return Error(what + " at line " + std::to_string(m_line) + " column " + std::to_string(column));
    }

    // depth is the number of containers around this value. An opening bracket adds one for its
    // contents, a scalar adds nothing.
    Result<void> parse_value(J& out, std::size_t depth) {
        if (at_end()) return fail("EOF while parsing a value");
        char c = peek();
        switch (c) {
        case '{': return parse_object(out, depth + 1);
        case '[': return parse_array(out, depth + 1);
        case '"': {
            std::string s;
            TRY(parse_string(s));
            out = std::move(s);
            return {};
        }
        case 't': return parse_literal("true", J(true), out);
        case 'f': return parse_literal("false", J(false), out);
        case 'n': return parse_literal("null", J(nullptr), out);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
            return fail("expected value");
        }
    }

    // The first character already matched in parse_value, so a mismatch comes later: "nuxl" fails
    // at the x. In "truex" the word itself passes, and the caller then refuses the x.
    Result<void> parse_literal(std::string_view word, J value, J& out) {
        for (char expected : word) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != expected) return fail("expected ident");
            advance();
        }
        out = std::move(value);
        return {};
    }

    // Walks the number grammar first and converts the token afterwards, so the converters see only
    // well-formed text. Integers stay exact where 64 bits hold them; other numbers become doubles.
    Result<void> parse_number(J& out) {
        std::size_t start = m_pos;
        bool negative = false;
        bool is_float = false;
        if (peek() == '-') {
            negative = true;
            advance();
        }
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        } else {
            return fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            advance();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') advance();
        }
        std::string_view token = m_text.substr(start, m_pos - start);
        if (!is_float) {
            // The sign picks the type: int64_t with a minus, uint64_t without, so that
            // 18446744073709551615 is still kept exactly.
            if (negative) {
                int64_t v = 0;
                auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
                if (ec == std::errc() && p == token.data() + token.size()) {
                    out = v;
                    return {};
                }
            } else {
                uint64_t v = 0;
                auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
                if (ec == std::errc() && p == token.data() + token.size()) {
                    out = v;
                    return {};
                }
            }
        }
        // Fractions, exponents and integers too large for 64 bits end here: 18446744073709551616
        // becomes a double. The string copy supplies the terminating zero that strtod needs and a
        // string_view does not promise.
        double d = std::strtod(std::string(token).c_str(), nullptr);
        // 1e400 overflows to infinity, which JSON cannot express, so it is refused.
        if (!std::isfinite(d)) return fail("number out of range");
        out = d;
        return {};
    }

    // Takes exactly four digits, the highest first: for 00e9, v goes through 0, 0, 14 and 233. The
    // digits are consumed, leaving the cursor just after them.
    Result<uint32_t> parse_hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = peek();
            uint32_t digit;
            if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
            else return fail("invalid escape");
            v = v * 16 + digit;
            advance();
        }
        return v;
    }

    // Checks one UTF-8 character starting at the current position and copies it.
    Result<void> copy_utf8(std::string& out) {
        const utf8::Decoded d = utf8::decode(m_text, m_pos);
        if (d.code == utf8::k_invalid) return fail("invalid unicode code point");
        out.append(m_text.substr(m_pos, d.length));
        // One column a character, not a byte: é moves the position by two but the column by one.
        ++m_column;
        m_pos += d.length;
        return {};
    }

    // The caller must have seen the opening quote, which is skipped unchecked. On success the
    // cursor stands after the closing quote and out holds the unescaped text.
    Result<void> parse_string(std::string& out) {
        advance();  // opening quote
        // The text is at most as long as its source up to the closing quote (escapes only shrink
        // it): reserved at once, no outgrown copy of a secret text is ever released unwiped.
        std::size_t end = m_pos;
        while (end < m_text.size() && m_text[end] != '"') end += m_text[end] == '\\' ? 2 : 1;
        // A backslash as the last character carries end one past the text, hence the min.
        out.reserve(std::min(end, m_text.size()) - m_pos);
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = peek();
            if (c == '"') {
                advance();
                return {};
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                // A run of printable ASCII needs no check: copied whole, one column a byte.
                std::size_t run = m_pos;
                while (run < m_text.size()) {
                    const auto b = static_cast<unsigned char>(m_text[run]);
                    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
                    ++run;
                }
                // An empty run means a byte of 0x80 or above, since quotes, controls and
                // backslashes were handled before; only such bytes go to the UTF-8 decoder.
                if (run > m_pos) {
                    out.append(m_text.substr(m_pos, run - m_pos));
                    m_column += run - m_pos;
                    m_pos = run;
                    continue;
                }
                TRY(copy_utf8(out));
                continue;
            }
            advance();
            if (at_end()) return fail("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = TRY(parse_hex4());
                // A low surrogate is valid only as the second half of a pair, so one met first is
                // an error.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // The size test comes first so that both characters of the next escape can be
                    // read.
                    if (m_pos + 1 >= m_text.size() || peek() != '\\' || m_text[m_pos + 1] != 'u')
                        return fail("lone leading surrogate in hex escape");
                    advance();
                    advance();
                    uint32_t low = TRY(parse_hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8::append(out, cp);
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }

    Result<void> parse_array(J& out, std::size_t depth) {
        // The outermost container has depth 1, so with max_depth 2 "[[1]]" passes and a third
        // bracket fails. The limit also bounds the recursion, and so the stack used.
        if (depth > m_options.max_depth) return fail("recursion limit exceeded");
        advance();
        out = J::array();
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            return {};
        }
        for (;;) {
            J element;
            // After a comma another element is required: in "[1,]" parse_value meets the bracket
            // and fails with "expected value".
            TRY(parse_value(element, depth));
            out.push_back(std::move(element));
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_ws();
                continue;
            }
            if (peek() == ']') {
                advance();
                return {};
            }
            return fail("expected `,` or `]`");
        }
    }

    // Takes each member in a fixed order: key, duplicate check, value, member check, store. An
    // error from either check is therefore placed just after the key or just after the value.
    Result<void> parse_object(J& out, std::size_t depth) {
        if (depth > m_options.max_depth) return fail("recursion limit exceeded");
        advance();
        out = J::object();
        std::set<std::string> seen;
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            return {};
        }
        for (;;) {
            if (at_end()) return fail("EOF while parsing an object");
            // This also refuses a trailing comma: in {"a":1,} the closing brace stands where a key
            // must start.
            if (peek() != '"') return fail("key must be a string");
            std::string key;
            TRY(parse_string(key));
            // The callback is asked only about a repeated key. When it answers false, parsing goes
            // on and the later value replaces the earlier one.
            if (!seen.insert(key).second && m_options.duplicate_is_error(depth, key))
                return fail("duplicate field `" + key + "`");
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            advance();
            skip_ws();
            J value;
            TRY(parse_value(value, depth));
            if constexpr (std::is_same_v<J, FreeJson>) {
                // This check may be unset. It sees the complete value before it is stored, so the
                // members of a nested object are checked before the member that holds them.
                // Ordered parses leave it out at compile time.
                if (m_options.check_member) {
                    if (auto problem = m_options.check_member(depth, key, value)) return fail(*problem);
                }
            }
            out[key] = std::move(value);
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                advance();
                return {};
            }
            return fail("expected `,` or `}`");
        }
    }

    std::string_view m_text;
    const Options& m_options;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_column = 0;
};

}  // namespace

Result<FreeJson> parse(std::string_view text, const Options& options) {
    return Parser<FreeJson>(text, options).run();
}

Result<Json> parse_ordered(std::string_view text, std::size_t max_depth) {
    Options options;
    // Repeated keys are accepted here, so {"a":1,"a":2} gives a = 2.
    options.duplicate_is_error = [](std::size_t, const std::string&) { return false; };
    options.max_depth = max_depth;
    return Parser<Json>(text, options).run();
}

// Strings, numbers and booleans are shown with their value, the other kinds by name only. Going
// through dump() keeps a string quoted and escaped, and invalid UTF-8 in it does not throw.
std::string describe(const FreeJson& value) {
    switch (value.type()) {
    case FreeJson::value_t::string: return "string " + dump(value);
    case FreeJson::value_t::number_integer:
    case FreeJson::value_t::number_unsigned: return "integer `" + dump(value) + "`";
    case FreeJson::value_t::number_float: {
        std::string text = dump(value);
        // A float whose text has neither point nor exponent would read like an integer, so ".0" is
        // added.
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        return "floating point `" + text + "`";
    }
    case FreeJson::value_t::boolean: return "boolean `" + dump(value) + "`";
    case FreeJson::value_t::null: return "null";
    case FreeJson::value_t::array: return "sequence";
    case FreeJson::value_t::object: return "map";
    default: return "value";
    }
}

}  // namespace corvane::strict_json

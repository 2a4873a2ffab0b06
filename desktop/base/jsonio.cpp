/*
 * Writes and reads JSON in one fixed style on top of nlohmann::json. Whole values are dumped by
 * the library; for files, an HTML escape then runs over the finished text. Single strings can
 * instead be spelled by hand through appendJSONString, which shares validUTF8's sequence check and
 * skips eight plain ASCII bytes at a time. Reading drops a BOM before parsing, then finds members
 * through memberCI, so every typed reader treats JSON null like an absent key and leaves the
 * caller's value as it was. FieldReader chains those readers and keeps only the first error.
 */
#include "base/jsonio.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace lumora {

namespace {

// In JSON text '<', '>' and '&' can only occur inside strings, so a plain replacement
// over the serialised text escapes exactly those occurrences.
std::string escapeHTMLChars(const std::string& s) {
    std::string out;
    // The reserve is only a lower bound, since each escaped byte grows by five.
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Compares byte by byte after lower-casing; the unsigned char cast keeps bytes >= 0x80 valid
// arguments for std::tolower.
bool equalsCI(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Names the JSON kind for decoder messages: all three number kinds report "number", and null or
// any other kind falls to "null".
const char* typeName(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        default:
            return "null";
    }
}

// Example: key "port" holding "80" with want "int" gives "json: cannot unmarshal string into field
// port of type int".
Error typeError(std::string_view key, const json& v, std::string_view want) {
    return Error::of("json: cannot unmarshal " + std::string(typeName(v)) + " into field " + std::string(key) +
                     " of type " + std::string(want));
}

}  // namespace

std::string dumpFileJSON(const ordered_json& value) {
    // Indents by two spaces, keeps non-ASCII as raw UTF-8 (ensure_ascii false) and replaces
    // invalid UTF-8 with U+FFFD instead of throwing.
    return escapeHTMLChars(value.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

namespace {

// kOnes times n repeats n in every byte lane; kHighs picks each lane's top bit.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of w is below n (n <= 128), or equals b: exact for the word as a whole,
// which is all the scans need (the byte loop then finds which byte it was).
constexpr bool anyBelow(uint64_t w, uint8_t n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }
// XOR with b repeated turns exactly the bytes equal to b into zero, so a test for bytes below 1
// finds them.
constexpr bool anyEqual(uint64_t w, uint8_t b) { return anyBelow(w ^ (kOnes * b), 1); }

// Eight bytes from s at i, when there are eight left.
bool wordAt(std::string_view s, size_t i, uint64_t& w) {
    if (i + 8 > s.size()) return false;
    // memcpy reads the eight bytes with no alignment demand; byte order does not matter because
    // every test covers all lanes.
    std::memcpy(&w, s.data() + i, 8);
    return true;
}

// The length of the well-formed UTF-8 sequence that starts with the byte >= 0x80 at i; 0 when
// it is not one (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8SequenceAt(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    // Leads C0 and C1 only start overlong two-byte forms, and leads above F4 only start code
    // points past U+10FFFF, so both fall to 0.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Example: E0 80 80 decodes to 0 (below 0x800, overlong) and ED A0 80 to 0xD800 (a surrogate);
    // both give 0.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

// Whether one of these eight bytes needs an escape in the given form.
bool wordNeedsEscape(uint64_t w, bool html) {
    // Quote, backslash and control bytes need an escape in both forms; the HTML trio only when
    // html is set, as in the kEscape table.
    if (anyBelow(w, 0x20) || anyEqual(w, '"') || anyEqual(w, '\\')) return true;
    return html && (anyEqual(w, '<') || anyEqual(w, '>') || anyEqual(w, '&'));
}

}  // namespace

bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        uint64_t w;
        // A word with no top bit set is eight ASCII bytes, all valid; otherwise the byte at i
        // alone decides how far to step.
        if (wordAt(s, i, w) && (w & kHighs) == 0) {
            i += 8;  // eight ASCII bytes at once
            continue;
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8SequenceAt(s, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

bool appendJSONString(std::string& out, std::string_view s, JSONEscapes form) {
    const bool html = form == JSONEscapes::FileForm;
    static const char* hex = "0123456789abcdef";
    // Which bytes need an escape: 1 in both forms, 2 in the file form only.
    static const auto kEscape = [] {
        // Built once on first use as a function-local static and shared by every call.
        std::array<unsigned char, 256> t{};
        for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 1;
        t['"'] = t['\\'] = 1;
        t['<'] = t['>'] = t['&'] = 2;
        return t;
    }();
    // Example: '<' is marked 2, so at the wire level 1 it is copied as it stands and at the file
    // level 2 it is escaped.
    const unsigned char level = html ? 2 : 1;
    auto needsEscape = [level](unsigned char c) { return kEscape[c] != 0 && kEscape[c] <= level; };
    // start is the size before the opening quote, so a failure can remove every byte this call
    // appended.
    const size_t start = out.size();
    out += '"';
    size_t run = 0;  // start of the characters that stand as they are, appended in one go
    size_t i = 0;
    while (i < s.size()) {
        uint64_t w;
        // Skipped words are not copied here: they stay in the pending run and go out with it
        // later.
        if (wordAt(s, i, w) && (w & kHighs) == 0 && !wordNeedsEscape(w, html)) {
            i += 8;  // eight ASCII bytes that all stand as they are
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A valid multibyte sequence is never escaped, so it too stays in the run.
            const size_t len = utf8SequenceAt(s, i);
            if (!len) {
                // Drops the opening quote and any partial text, leaving out as the caller passed
                // it.
                out.resize(start);
                return false;
            }
            i += len;
            continue;
        }
        ++i;
        if (!needsEscape(c)) continue;
        // Flushes the run before c. Example: for a"b the quote is at index 1, i is now 2, so one
        // byte 'a' is appended and run moves to 2.
        out.append(s.data() + run, i - 1 - run);
        run = i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    // The rest of the run, which is the whole string when nothing needed an escape.
    out.append(s.data() + run, s.size() - run);
    out += '"';
    return true;
}

// Indent -1 gives a single line with no spaces between tokens; <, > and & are not escaped in this
// form.
std::string dumpWireJSON(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Result<json> parseJSON(std::string_view text) {
    // EF BB BF is the UTF-8 byte order mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    Result<json> r;
    try {
        r.value = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // On a parse error the value is reset to null and the library's message becomes the error.
        r.value = json();
        r.err = Error::of(e.what());
    }
    return r;
}

const json* memberCI(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(std::string(key));
    // The exact key is tried first and wins over any case-insensitive match; if that member is
    // null the result is nullptr without trying other spellings.
    if (exact != obj.end()) return exact->is_null() ? nullptr : &*exact;
    // Otherwise a linear scan returns the first key, in the object's iteration order, that is
    // equal ignoring ASCII case.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (equalsCI(it.key(), key)) return it->is_null() ? nullptr : &*it;
    }
    return nullptr;
}

Error readString(const json& obj, std::string_view key, std::string& out) {
    const json* v = memberCI(obj, key);
    if (!v) return {};
    if (!v->is_string()) return typeError(key, *v, "string");
    out = v->get<std::string>();
    return {};
}

Error readBool(const json& obj, std::string_view key, bool& out) {
    const json* v = memberCI(obj, key);
    if (!v) return {};
    if (!v->is_boolean()) return typeError(key, *v, "bool");
    out = v->get<bool>();
    return {};
}

std::optional<int64_t> integerOf(const json& v) {
    if (v.is_number_unsigned()) {
        // An unsigned literal above INT64_MAX, such as 9223372036854775808, does not fit and gives
        // nothing.
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    // Integer fields need integer literals: 2.0 and 1e3 are numbers of another kind.
    return std::nullopt;
}

Error readInt(const json& obj, std::string_view key, int64_t& out) {
    const json* v = memberCI(obj, key);
    if (!v) return {};
    auto n = integerOf(*v);
    if (!n) return typeError(key, *v, "int");
    out = *n;
    return {};
}

Error readInt(const json& obj, std::string_view key, int& out) {
    // Starting from out means an absent key succeeds with out unchanged and only a present member
    // can be out of range, so memberCI is non-null below; 3000000000 reads into wide but fails as
    // int.
    int64_t wide = out;
    if (Error e = readInt(obj, key, wide)) return e;
    if (wide < INT32_MIN || wide > INT32_MAX) return typeError(key, *memberCI(obj, key), "int");
    out = static_cast<int>(wide);
    return {};
}

Error readNumber(const json& obj, std::string_view key, double& out) {
    const json* v = memberCI(obj, key);
    if (!v) return {};
    // Any number kind is accepted, integers included; a large 64-bit integer converts to the
    // nearest double.
    if (!v->is_number()) return typeError(key, *v, "float64");
    out = v->get<double>();
    return {};
}

Error readStringList(const json& obj, std::string_view key, std::vector<std::string>& out) {
    const json* v = memberCI(obj, key);
    if (!v) return {};
    if (!v->is_array()) return typeError(key, *v, "[]string");
    // Items are collected apart so that a bad item leaves out unchanged; that error names the
    // list's key and the item's own kind.
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (!item.is_string()) return typeError(key, item, "string");
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

}  // namespace lumora

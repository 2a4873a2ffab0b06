// The error model of gateway answers and the strict decoding of the account records.
#include <cstdint>

#include "gateway/client.h"

namespace lumora {

namespace {

// Length of a Unicode white-space character at s[i] (UTF-8), 0 when there is none.
size_t spaceAt(std::string_view s, size_t i) {
    // ASCII space and the bytes from tab through carriage return (tab, line feed, vertical tab,
    // form feed, carriage return) count as one-byte spaces.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Decodes a two- or three-byte UTF-8 sequence at i. It returns 0 when the sequence would run
    // past the end, and 0 is in no space set, so a truncated sequence is never a space. Example:
    // U+3000 is E3 80 80, giving (0x03<<12)|(0<<6)|0 = 0x3000.
    auto cp = [&](size_t n) -> uint32_t {
        if (i + n > s.size()) return 0;
        uint32_t v = 0;
        if (n == 2) v = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        if (n == 3) v = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        return v;
    };
    uint32_t v = 0;
    size_t n = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = cp(2);
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = cp(3);
    }
    // Other ASCII bytes, continuation bytes and four-byte lead bytes end here with 0. The space
    // set below lies entirely in the two- and three-byte range.
    if (!n) return 0;
    // The non-ASCII Unicode white-space characters: next line, no-break space, ogham space mark,
    // en quad through hair space, line and paragraph separators, narrow no-break space, medium
    // mathematical space and ideographic space.
    bool space = v == 0x85 || v == 0xA0 || v == 0x1680 || (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 ||
                 v == 0x202F || v == 0x205F || v == 0x3000;
    return space ? n : 0;
}

// All three number kinds report as "number". Null, and any other value_t such as discarded or
// binary, report as "null".
const char* jsonTypeName(const json& v) {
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

Error typeErr(std::string_view key, const json& v, std::string_view want) { return memberTypeError(key, v, want); }

// The member as an object (or nothing when absent or null); another type is an error.
Error objectMember(const json& obj, std::string_view key, const json*& out) {
    out = memberCI(obj, key);
    if (out && !out->is_object()) {
        Error e = typeErr(key, *out, "object");
        out = nullptr;
        return e;
    }
    return {};
}

}  // namespace

// Example: key "user" holding 5 with want "User" gives "json: cannot unmarshal number into field
// user of type User".
Error memberTypeError(std::string_view key, const json& v, std::string_view want) {
    return Error::of("json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into field " + std::string(key) +
                     " of type " + std::string(want));
}

// Null passes as well as objects, so each decoder must still check is_null before reading fields,
// as the decode functions below do.
Error expectRecord(const json& v, std::string_view what) {
    if (v.is_null() || v.is_object()) return {};
    return Error::of("json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into value of type " +
                     std::string(what));
}

std::string trimUnicodeSpace(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = spaceAt(s, b);
        if (!n) break;
        b += n;
    }
    size_t e = s.size();
    // Walks back over trailing spaces one character at a time, never crossing b, which keeps the
    // two scans from overlapping.
    while (e > b) {
        // Step back to the start of the last character.
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = spaceAt(s, start);
        // A character that does not end exactly at e stops the trim. Example: for "a" plus U+3000
        // (61 E3 80 80), start walks back to 1, spaceAt gives 3, and 1+3 == 4 == e, so e becomes 1
        // and the result is "a".
        if (!n || start + n != e) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

// A string is returned trimmed. For an object, the first non-empty trimmed value among "message",
// "error" and "detail", in that order, wins. Any of these keys holding a non-string makes the
// whole result empty, even after a match.
std::string jsonMessage(const json* raw) {
    if (!raw) return {};
    if (raw->is_string()) return trimUnicodeSpace(raw->get_ref<const std::string&>());
    if (!raw->is_object()) return {};
    std::string found;
    for (const char* key : {"message", "error", "detail"}) {
        const json* v = memberCI(*raw, key);
        if (!v) continue;
        if (!v->is_string()) return {};
        if (found.empty()) found = trimUnicodeSpace(v->get_ref<const std::string&>());
    }
    return found;
}

// The top-level "detail" is preferred over "error", and each may be a string or an object of its
// own. Example: {"detail":{"message":" bad "}} gives "bad". A body that is not a JSON object gives
// an empty detail.
std::string errDetail(std::string_view body) {
    auto parsed = parseJSON(body);
    if (!parsed.ok() || !parsed.value.is_object()) return {};
    std::string msg = jsonMessage(memberCI(parsed.value, "detail"));
    if (!msg.empty()) return msg;
    return jsonMessage(memberCI(parsed.value, "error"));
}

// Statuses below 400 are no error. From 400 up, the result is an API error carrying the status,
// and its detail may be empty.
Error statusError(int status, std::string_view body) {
    if (status < 400) return {};
    return Error::api(status, errDetail(body));
}

// ---------------------------------------------------------------------------------------

Error decodeUser(const json& v, User& out) {
    if (Error e = expectRecord(v, "User")) return e;
    if (v.is_null()) return {};
    return FieldReader(v)
        .str("id", out.id)
        .str("email", out.email)
        .str("name", out.name)
        .str("role", out.role)
        .str("status", out.status)
        .number("credits", out.credits)
        .boolean("checkin_today", out.checkinToday)
        .integer("checkin_streak", out.checkinStreak)
        .error();
}

// The token is read before the user. A non-object "user" fails before any user field is read, and
// an absent one leaves out.user untouched.
Error decodeSignIn(const json& v, SignIn& out) {
    if (Error e = expectRecord(v, "authResponse")) return e;
    if (v.is_null()) return {};
    if (Error e = readString(v, "token", out.token)) return e;
    const json* user = nullptr;
    if (Error e = objectMember(v, "user", user)) return e;
    return user ? decodeUser(*user, out.user) : Error{};
}

Error decodeCheckin(const json& v, CheckinResult& out) {
    if (Error e = expectRecord(v, "CheckinResult")) return e;
    if (v.is_null()) return {};
    return FieldReader(v)
        .boolean("already", out.already)
        .number("awarded", out.awarded)
        .integer("streak", out.streak)
        .number("credits", out.credits)
        .error();
}

Error decodeRedeem(const json& v, RedeemResult& out) {
    if (Error e = expectRecord(v, "RedeemResult")) return e;
    if (v.is_null()) return {};
    return FieldReader(v).number("amount", out.amount).number("credits", out.credits).error();
}

// Null entries in "data" become default CreditLog values and stay in place, so positions match the
// answer. out.items is replaced only when "data" is present, while total and page are read either
// way.
Error decodeCreditLogPage(const json& v, CreditLogPage& out) {
    if (Error e = expectRecord(v, "creditLogResponse")) return e;
    if (v.is_null()) return {};
    if (const json* data = memberCI(v, "data")) {
        if (!data->is_array()) return typeErr("data", *data, "[]CreditLog");
        std::vector<CreditLog> items;
        for (const auto& item : *data) {
            CreditLog log;
            if (!item.is_null()) {
                if (!item.is_object()) return typeErr("data", item, "CreditLog");
                double balance = 0;
                // The balance is tracked separately so that an absent balance_after leaves
                // balanceAfter empty rather than set to 0. toJSON writes that empty case as null.
                bool hasBalance = memberCI(item, "balance_after") != nullptr;
                Error e = FieldReader(item)
                              .str("type", log.type)
                              .str("title", log.title)
                              .number("amount", log.amount)
                              .number("balance_after", balance)
                              .integer("created_at", log.createdAt)
                              .error();
                if (e) return e;
                if (hasBalance) log.balanceAfter = balance;
            }
            items.push_back(std::move(log));
        }
        out.items = std::move(items);
    }
    return FieldReader(v).integer("total", out.total).integer("page", out.page).error();
}

json toJSON(const User& u) {
    return json{{"id", u.id},
                {"email", u.email},
                {"name", u.name},
                {"role", u.role},
                {"status", u.status},
                {"credits", u.credits},
                {"checkin_today", u.checkinToday},
                {"checkin_streak", u.checkinStreak}};
}

json toJSON(const Session& s) { return json{{"user", toJSON(s.user)}, {"credits", s.credits}}; }

// The output key is "id", not the "captcha_id" read from the gateway.
json toJSON(const CaptchaChallenge& c) { return json{{"id", c.id}, {"question", c.question}}; }

json toJSON(const CheckinResult& r) {
    return json{{"already", r.already}, {"awarded", r.awarded}, {"streak", r.streak}, {"credits", r.credits}};
}

json toJSON(const RedeemResult& r) { return json{{"amount", r.amount}, {"credits", r.credits}}; }

// The items are written under "items", not under the "data" key that decodeCreditLogPage reads.
json toJSON(const CreditLogPage& p) {
    json items = json::array();
    for (const auto& l : p.items) {
        items.push_back(json{{"type", l.type},
                             {"title", l.title},
                             {"amount", l.amount},
                             {"balance_after", l.balanceAfter ? json(*l.balanceAfter) : json()},
                             {"created_at", l.createdAt}});
    }
    return json{{"items", items}, {"total", p.total}, {"page", p.page}};
}

}  // namespace lumora

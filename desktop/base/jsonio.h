#pragma once
// The one way Lumora writes and reads its own JSON files and decodes gateway records:
// two-space indentation, no final line feed, <, > and & escaped, BOM skipped on reading,
// keys matched without regard to letter case, strict member types, null counted as absent.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumora {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Serialises for a file. Invalid UTF-8 (possible in Linux file names) is replaced by U+FFFD
// rather than throwing.
std::string dumpFileJSON(const ordered_json& value);
// Compact form for the wire (bridge answers); same UTF-8 tolerance.
std::string dumpWireJSON(const json& value);

bool validUTF8(std::string_view s);

// Appends s as a JSON string the way the writers above spell it: quote and backslash escaped,
// control characters as \b \t \n \f \r or \u00xx, everything else as it stands; the file form
// also writes <, > and & as \u003c \u003e \u0026. A string that is not valid UTF-8 appends
// nothing and returns false (the general writers above replace its bad bytes).
enum class JSONEscapes { FileForm, WireForm };
[[nodiscard]] bool appendJSONString(std::string& out, std::string_view s, JSONEscapes form);

// Parses text (a leading UTF-8 BOM is skipped). The error carries the parser's message.
Result<json> parseJSON(std::string_view text);

// The member of obj whose key equals key ignoring ASCII letter case; nullptr when absent
// or JSON null. The first match in file order wins.
const json* memberCI(const json& obj, std::string_view key);

// A value as an integer field reads it: an integer literal that fits in 64 bits. Nothing for
// fractions and exponents (2.0, 1e3 are numbers of another kind) and for out-of-range values.
std::optional<int64_t> integerOf(const json& v);

// Strict readers: absent (or null) leaves `out` unchanged and succeeds; a member of another
// JSON type fails with a decoder-style message naming the key.
Error readString(const json& obj, std::string_view key, std::string& out);
Error readBool(const json& obj, std::string_view key, bool& out);
Error readInt(const json& obj, std::string_view key, int64_t& out);
Error readInt(const json& obj, std::string_view key, int& out);
Error readNumber(const json& obj, std::string_view key, double& out);
Error readStringList(const json& obj, std::string_view key, std::vector<std::string>& out);

// Collects the first error of a series of reads.
class FieldReader {
public:
    explicit FieldReader(const json& obj) : obj_(obj) {}
    template <class T>
    FieldReader& str(std::string_view key, T& out) {
        return take(readString(obj_, key, out));
    }
    FieldReader& boolean(std::string_view key, bool& out) { return take(readBool(obj_, key, out)); }
    template <class T>
    FieldReader& integer(std::string_view key, T& out) {
        return take(readInt(obj_, key, out));
    }
    FieldReader& number(std::string_view key, double& out) { return take(readNumber(obj_, key, out)); }
    FieldReader& strings(std::string_view key, std::vector<std::string>& out) {
        return take(readStringList(obj_, key, out));
    }
    const Error& error() const { return err_; }

private:
    FieldReader& take(Error e) {
        if (!err_ && e) err_ = std::move(e);
        return *this;
    }
    const json& obj_;
    Error err_;
};

}  // namespace lumora

/*
 * Splits a request target into its path and query parameters, percent-decoding each piece exactly
 * once; in the query '+' is a space and any fragment is dropped.
 */
#include "library/localroute.h"

namespace lumora {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX becomes its byte (a malformed escape stays as it is); in a query + is a space.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // i + 2 < s.size() needs two characters after '%': "%2F" becomes '/', while "%G1", or "%4"
        // at the end, stays as sent.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // A decoded byte is not looked at again, so "%252F" gives "%2F", not "/".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

}  // namespace

void splitTarget(std::string_view target, std::string& path, std::multimap<std::string, std::string>& query) {
    auto q = target.find('?');
    // The path keeps '+' as it is; without '?', the whole target is the path.
    path = percentDecode(target.substr(0, q), false);
    if (q == std::string_view::npos) return;
    std::string_view rest = target.substr(q + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Empty pairs from "&&" or a trailing '&' are skipped. "x" with no '=' gives key x with an
        // empty value, and repeated keys stay as separate entries.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = percentDecode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
        query.emplace(std::move(key), std::move(value));
    }
}

}  // namespace lumora

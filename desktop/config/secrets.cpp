// What both systems' sealers share: the text form and its Base64 (secrets_posix.cpp: a key
// file and AES-GCM; secrets_win.cpp: DPAPI).
#include "config/secrets.h"

namespace lumora {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

Error sealFailure(const char* what) { return Error::of(std::string("加密凭据失败：") + what); }

}  // namespace

// A size above 8 means at least the 9 prefix bytes, so the compare never runs short; the bare
// prefix alone counts as sealed.
bool isSealed(const std::string& text) { return text.size() > 8 && text.compare(0, 9, kSealPrefix) == 0; }

std::string base64Encode(const std::string& bytes) {
    std::string out;
    // Each 3 bytes become 4 characters and a partial group rounds up, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Only full 3-byte groups; the i + 2 < size test keeps bytes[i + 2] in range.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One leftover byte gives 2 characters and "==", two give 3 and "=". Example: "M" (0x4D) makes
    // v 0x4D0000, giving 'T', 'Q', so "TQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64Decode(const std::string& text, std::string& out) {
    // Input without padding is rejected, since its length is not a multiple of 4.
    if (text.size() % 4 != 0) return false;
    std::string result;
    result.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' is accepted only at positions 2 or 3 of the last group; pad counts them.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // A data character after '=' inside the group, as in "ab=c", is rejected.
            if (pad) return false;  // data after padding
            v[k] = b64Value(c);
            if (v[k] < 0) return false;
        }
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        result += static_cast<char>(n >> 16);
        // Each '=' drops one output byte: "TQ==" has pad 2 and yields only "M".
        if (pad < 2) result += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) result += static_cast<char>(n & 0xFF);
    }
    out = std::move(result);
    return true;
}

Result<std::string> sealSecret(Sealer& sealer, const std::string& text) {
    // Empty and already sealed text pass through unchanged, so sealing twice never wraps a value
    // again.
    if (text.empty() || isSealed(text)) return Result<std::string>{text, {}};
    auto blob = sealer.seal(text);
    if (!blob.ok()) return blob;
    // A sealer that reports success but returns no bytes is treated as a failure.
    if (blob.value.empty()) return Result<std::string>::fail(sealFailure("没有数据"));
    return Result<std::string>{kSealPrefix + base64Encode(blob.value), {}};
}

std::string openSecret(Sealer& sealer, const std::string& text) {
    if (!isSealed(text)) return text;
    std::string blob;
    // substr(9) skips the prefix; bad Base64 and a blob the sealer cannot open both read as empty,
    // never as the sealed text.
    if (!base64Decode(text.substr(9), blob)) return {};
    auto plain = sealer.open(blob);
    return plain.ok() ? plain.value : std::string();
}

}  // namespace lumora

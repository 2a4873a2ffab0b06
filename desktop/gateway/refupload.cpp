/*
 * Turns reference paths into the bytes sent as form parts, and decides whether a recorded signed
 * gateway URL is still fresh enough to be sent instead of a file. loadReference reads a file once,
 * checks its signature again, and decodes, shrinks and re-encodes it only when it is larger than
 * kReencodeBytes or a side exceeds kUploadEdge. writeReferenceFiles adds one file part per path
 * through loadReference. referenceURL reads "sig" and "exp" from the URL's query through
 * queryParam, which percent-decodes both keys and values.
 */
#include "gateway/refupload.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pictures/imagescale.h"
#include "base/paths.h"
#include "gateway/refcheck.h"

namespace lumora {

namespace {

// The base name without its extension (the part from the last dot).
std::string stemOf(const std::string& name) {
    // E.g. "a.b.png" gives "a.b", a name without a dot stays whole, ".png" gives "".
    auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and %XX the byte it spells; a '%' without two hex digits after it makes the
// whole text unreadable, e.g. "%4" or "%zz".
std::optional<std::string> unescapeQuery(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A decimal 64-bit integer with an optional sign, the whole text.
std::optional<int64_t> parseSigned(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto v = parseDecimal(s);
    if (!v) {
        // The one value whose magnitude does not fit a positive int64.
        if (negative && s == "9223372036854775808") return INT64_MIN;
        return std::nullopt;
    }
    return negative ? -*v : *v;
}

}  // namespace

// Pairs are split on '&' and empty ones (from "&&" or a trailing '&') are skipped. The key is
// decoded before it is compared, a key without '=' gives "", and a pair whose value cannot be
// decoded is passed over for a later pair of the same name. E.g. "a=1&sig=x%2By" with "sig" gives
// "x+y".
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
    size_t i = 0;
    while (i <= query.size()) {
        size_t j = query.find('&', i);
        if (j == std::string_view::npos) j = query.size();
        std::string_view pair = query.substr(i, j - i);
        i = j + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        auto key = unescapeQuery(pair.substr(0, eq));
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        auto value = unescapeQuery(pair.substr(eq + 1));
        if (value) return value;
    }
    return std::nullopt;
}

Result<LoadedReference> loadReference(const std::string& path) {
    using R = Result<LoadedReference>;
    const std::string name = baseName(path);
    const Error cannot = Error::of("打不开参考图 " + name);
    // The type is checked with fstat on the descriptor that is then read, so the bytes read come
    // from the file that was checked.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return R::fail(cannot);
    struct stat st {};
    Result<std::string> all;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        all = Result<std::string>::fail(cannot);
    else
        all = readAllFd(fd, kMaxReferenceBytes);
    ::close(fd);
    if (!all.ok()) return R::fail(cannot);
    // The file may have changed since it was checked: it still has to be a picture.
    if (!referenceLooksLikeImage(std::string_view(all.value).substr(0, 32)))
        return R::fail(Error::of(referenceNotImageText(path)));

    LoadedReference out{name, std::move(all.value)};
    auto header = readImageHeader(out.bytes);
    // A header that cannot be read leaves the file to go up unchanged.
    if (!header.ok()) return {std::move(out), {}};
    const int w = header.value.width, h = header.value.height;
    const bool tooLarge = w > kUploadEdge || h > kUploadEdge;
    // E.g. a 1600×1200 picture of 2 MB goes up as it is.
    if (!tooLarge && static_cast<int64_t>(out.bytes.size()) <= kReencodeBytes) return {std::move(out), {}};

    DecodeOptions opts;
    Size target{w, h};
    // The longer side becomes kUploadEdge, e.g. 4096×3072 gives 2048×1536, and the decoder is told
    // this minimum size.
    if (tooLarge) {
        // A large JPEG is decoded at the smallest DCT scale that still covers the target.
        target = fitEdgeSize(w, h, kUploadEdge);
        opts.minWidth = target.width;
        opts.minHeight = target.height;
    }
    auto img = decodeImage(out.bytes, opts);
    // A picture that cannot be decoded goes up unchanged.
    if (!img.ok()) return {std::move(out), {}};
    if (tooLarge) img.value = resizeCatmullRom(img.value, target.width, target.height);

    const bool opaque = img.value.opaque();
    // Only a picture with no transparency becomes a JPEG; any alpha is kept by PNG.
    auto encoded = opaque ? encodeJPEG(img.value, kUploadJPEGQuality) : encodePNG(img.value);
    if (!encoded.ok()) return {std::move(out), {}};
    // Re-encoding for size alone is kept only when it came out smaller; a shrunk picture is always
    // used.
    if (!tooLarge && encoded.value.size() >= out.bytes.size()) return {std::move(out), {}};
    // The extension follows the new encoding, e.g. "shot.webp" sent as JPEG becomes "shot.jpg".
    return {LoadedReference{stemOf(name) + (opaque ? ".jpg" : ".png"), std::move(encoded.value)}, {}};
}

Error writeReferenceFiles(MultipartForm& form, std::string_view field, const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        auto ref = loadReference(p);
        if (!ref.ok()) return ref.err;
        form.addFile(field, ref.value.fileName, ref.value.bytes);
    }
    return {};
}

Image fitEdge(const Image& img, int edge) {
    const Size s = fitEdgeSize(img.width, img.height, edge);
    return resizeCatmullRom(img, s.width, s.height);
}

// A recorded path starting with '/' is joined to the trimmed base URL. A result must be an http(s)
// URL with a non-empty "sig"; a missing or unreadable "exp" still counts as reusable.
std::string referenceURL(std::string_view recorded, std::string_view baseURL,
                         std::chrono::system_clock::time_point now) {
    std::string u = trimUnicodeSpace(recorded);
    if (u.empty()) return {};
    if (u[0] == '/') {
        std::string base = trimBaseURL(trimUnicodeSpace(baseURL));
        if (base.empty()) return {};
        u = base + u;
    }
    auto parsed = parseURL(u);
    if (!parsed || !isWebScheme(*parsed)) return {};
    auto sig = queryParam(parsed->query, "sig");
    if (!sig || sig->empty()) return {};
    auto expText = queryParam(parsed->query, "exp");
    if (!expText) return parsed->full;
    auto exp = parseSigned(*expText);
    if (!exp) return parsed->full;
    // Reuse when exp seconds after 1970 is not earlier than now + 5 minutes.
    const int64_t limitNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now + kSignedURLMargin).time_since_epoch()).count();
    // E.g. now plus the margin at 1000.5 s gives limitSec 1000, not exact: exp 1000 is refused and
    // 1001 is reused. At exactly 1000.0 s, exp 1000 is reused too.
    const int64_t limitSec = limitNs / 1'000'000'000;
    const bool exact = limitNs % 1'000'000'000 == 0;
    const bool reuse = *exp > limitSec || (*exp == limitSec && exact);
    return reuse ? parsed->full : std::string();
}

}  // namespace lumora

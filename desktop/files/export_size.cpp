/*
 * Turns a page's size request into a checked SizeSpec, works out where a picture lands on a fixed
 * canvas, and draws that canvas with a separable Catmull-Rom resampler. fitGeometry gives the
 * scale, the placed rectangle and its visible window. drawFitted fills the canvas white, then
 * drawWindow resamples only the window's rows and columns. Each needed source row is scaled
 * horizontally once into a ring buffer, and each output row blends the rows it needs from that
 * ring. resizeOpenFileInto chains these for one file: header check, decode, fit, encode, then a
 * new file in the folder.
 */
#include "files/export_size.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "files/exportfile.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace lumora {

// ---- the size request--------------------------------------------------------------------------

Result<SizeSpec> sizeSpecFromJSON(const json& v) {
    // Anything but a JSON object is refused before any field is read.
    if (!v.is_object()) return Result<SizeSpec>::fail(Error::of("导出尺寸的格式不对"));
    SizeSpec s;
    FieldReader r(v);
    r.integer("width", s.width)
        .integer("height", s.height)
        .str("fit", s.fit)
        .str("format", s.format)
        .integer("quality", s.quality);
    if (r.error()) return Result<SizeSpec>::fail(wrap("导出尺寸的格式不对", r.error()));
    Result<SizeSpec> out;
    out.value = std::move(s);
    return out;
}

Result<SizeSpec> normalizeSizeSpec(SizeSpec s) {
    if (s.width <= 0 || s.height <= 0)
        return Result<SizeSpec>::fail(
            Error::of("导出尺寸不对(" + std::to_string(s.width) + "×" + std::to_string(s.height) + ")"));
    if (s.width > kMaxExportSide || s.height > kMaxExportSide)
        return Result<SizeSpec>::fail(
            Error::of("导出尺寸太大了,最长边不能超过 " + std::to_string(kMaxExportSide) + " 像素"));
    // Any fit other than exactly "crop" becomes "pad". The format is compared case-insensitively:
    // "JPG" or "jpeg" become "jpeg", and anything else becomes "png".
    s.fit = s.fit == "crop" ? "crop" : "pad";
    std::string f = s.format;
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    s.format = (f == "jpeg" || f == "jpg") ? "jpeg" : "png";
    // An out-of-range quality, including the struct's default 0, falls back to the default quality
    // instead of failing.
    if (s.quality < 1 || s.quality > 100) s.quality = kDefaultExportQuality;
    Result<SizeSpec> out;
    out.value = std::move(s);
    return out;
}

json sizedResultToJSON(const SizedResult& r) {
    return {{"dir", r.dir}, {"written", r.written}, {"upscaled", r.upscaled}, {"failed", r.failed}};
}

std::string sizedName(const std::string& sourceBase, const SizeSpec& want) {
    return splitExt(sourceBase).first + "_" + std::to_string(want.width) + "x" + std::to_string(want.height) +
           (want.jpeg() ? ".jpg" : ".png");
}

// ---- geometry ---------------------------------------------------------------------------------

FitGeometry fitGeometry(int64_t w, int64_t h, int W, int H, bool crop) {
    FitGeometry g;
    g.canvasW = W;
    g.canvasH = H;
    // Zero-sized input leaves scale 1 and an empty window, so drawFitted paints only white.
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return g;  // nothing visible
    const double sx = static_cast<double>(W) / static_cast<double>(w);
    const double sy = static_cast<double>(H) / static_cast<double>(h);
    // Pad takes the smaller ratio, so the whole picture fits; crop takes the larger, so the
    // picture covers the canvas. E.g. 4000×3000 on 800×800 with pad gives scale 0.2, hence 800×600
    // at y0 = 100. With crop it gives scale 0.2667, hence 1067×800 at x0 = (800 − 1067) / 2 =
    // −133.
    g.scale = crop ? std::max(sx, sy) : std::min(sx, sy);
    g.scaledW = std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(w) * g.scale + 0.5)));
    g.scaledH = std::max<int64_t>(1, static_cast<int64_t>(std::floor(static_cast<double>(h) * g.scale + 0.5)));
    g.x0 = (static_cast<int64_t>(W) - g.scaledW) / 2;  // C++ division truncates toward zero
    g.y0 = (static_cast<int64_t>(H) - g.scaledH) / 2;
    // The window is the placed rectangle clamped to the canvas; in the crop example it spans
    // columns 0 to 800 and every row.
    g.visX0 = static_cast<int>(std::clamp<int64_t>(g.x0, 0, W));
    g.visY0 = static_cast<int>(std::clamp<int64_t>(g.y0, 0, H));
    g.visX1 = static_cast<int>(std::clamp<int64_t>(g.x0 + g.scaledW, 0, W));
    g.visY1 = static_cast<int>(std::clamp<int64_t>(g.y0 + g.scaledH, 0, H));
    // Only a scale strictly above 1 counts, so an exact fit is not reported as enlarged.
    g.upscaled = g.scale > 1;
    return g;
}

// ---- the windowed scaler ----------------------------------------------------------------------

namespace {

// The Catmull-Rom cubic with support 2. It is 1 at 0 and 0 at ±1 and ±2, and slightly negative
// between 1 and 2 (−0.0625 at 1.5), so results can overshoot the input range.
float catmullRom(double x) {
    x = std::fabs(x);
    if (x < 1.0) return static_cast<float>((1.5 * x - 2.5) * x * x + 1.0);
    if (x < 2.0) return static_cast<float>(((-0.5 * x + 2.5) * x - 4.0) * x + 2.0);
    return 0.0f;
}

// One axis scaled from srcN samples to dstN; output sample i (0 <= i < dstN) reads the source
// samples start .. start+count-1 with the given weights. Pixel centres at half-integers; the
// kernel is widened by the shrink factor; taps outside the source are dropped and the rest
// renormalised.
class Axis {
public:
    // scale_ is source samples per output sample. When shrinking (scale above 1), the kernel is
    // widened by that factor so every source sample contributes; when enlarging, the support stays
    // 2. E.g. 4000 to 800 gives scale 5 and support 10.
    Axis(int srcN, int64_t dstN)
        : srcN_(srcN),
          scale_(static_cast<double>(srcN) / static_cast<double>(dstN)),
          widen_(std::max(scale_, 1.0)),
          support_(2.0 * widen_) {}

    int maxTaps() const {
        // An upper bound on taps for any output, never more than the source has; e.g. support 10
        // gives ceil(20) + 2 = 22.
        const double m = std::ceil(2.0 * support_) + 2.0;
        return static_cast<int>(std::min<double>(m, srcN_));
    }

    // Weights go to w[0..count); returns count and sets start.
    int taps(int64_t i, int& start, float* w) const {
        // The output centre mapped into source coordinates; the tap range covers source centres j
        // + 0.5 within the support. E.g. i = 0 at scale 5: centre 2.5, lo = ceil(−8) clamped to 0,
        // hi = floor(12) = 12, so thirteen taps.
        const double center = (static_cast<double>(i) + 0.5) * scale_;
        int64_t lo = static_cast<int64_t>(std::ceil(center - support_ - 0.5));
        int64_t hi = static_cast<int64_t>(std::floor(center + support_ - 0.5));
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, srcN_ - 1);
        const int cap = maxTaps();
        int n = 0, first = -1;
        double sum = 0;
        for (int64_t j = lo; j <= hi && n < cap; ++j) {
            const float k = catmullRom((static_cast<double>(j) + 0.5 - center) / widen_);
            if (first < 0) {
                // Leading zero weights are skipped here and trailing ones trimmed below, so start
                // and count cover only samples that contribute.
                if (k == 0.0f) continue;
                first = static_cast<int>(j);
            }
            w[n++] = k;
            sum += k;
        }
        while (n > 1 && w[n - 1] == 0.0f) --n;
        // With no usable weight (all taps zero, or a sum of zero), the nearest source sample is
        // used alone with weight 1.
        if (first < 0 || sum == 0) {
            first = static_cast<int>(std::clamp<double>(std::floor(center), 0, srcN_ - 1));
            w[0] = 1.0f;
            n = 1;
            sum = 1;
        }
        // Normalising makes the weights sum to 1, which also makes up for taps dropped at the
        // picture's edges.
        const float inv = static_cast<float>(1.0 / sum);
        for (int k = 0; k < n; ++k) w[k] *= inv;
        start = first;
        return n;
    }

private:
    int srcN_;
    double scale_, widen_, support_;
};

// Taps of a range of outputs, stored once (the horizontal taps serve every source row).
struct TapTable {
    // Weights are stored flat: output k uses w[offset[k] .. offset[k] + count[k]) against the
    // source samples starting at start[k].
    std::vector<int> start, count;
    std::vector<size_t> offset;
    std::vector<float> w;
};

TapTable makeTable(const Axis& axis, int64_t from, int64_t to) {
    TapTable t;
    const size_t n = static_cast<size_t>(to - from);
    t.start.resize(n);
    t.count.resize(n);
    t.offset.resize(n);
    std::vector<float> buf(static_cast<size_t>(axis.maxTaps()) + 1);
    for (size_t k = 0; k < n; ++k) {
        int s = 0;
        const int c = axis.taps(from + static_cast<int64_t>(k), s, buf.data());
        t.start[k] = s;
        t.count[k] = c;
        t.offset[k] = t.w.size();
        t.w.insert(t.w.end(), buf.begin(), buf.begin() + c);
    }
    return t;
}

inline uint8_t toByte(float v) {
    // Written as !(v > 0) so that NaN and negatives both give 0; the rest is clamped to 255 and
    // rounded.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v + 0.5f);
}

// Above this many stored horizontal taps (a very wide picture squeezed a lot), the taps are
// computed again for each row instead of being kept.
constexpr size_t kMaxStoredTaps = size_t{8} << 20;

template <int CH>
void drawWindow(const Image& src, const FitGeometry& g, Image& out) {
    const int winW = g.visX1 - g.visX0;
    // Offsets of the visible window inside the scaled picture. In the crop example, x0 = −133
    // makes canvas column 0 fall on column 133 of the scaled picture.
    const int64_t jx0 = g.visX0 - g.x0;  // first visible column of the scaled picture
    const int64_t iy0 = g.visY0 - g.y0;
    const Axis ax(src.width, g.scaledW);
    const Axis ay(src.height, g.scaledH);

    // The per-column taps are the same for every source row, so they are computed once whenever
    // the table stays under kMaxStoredTaps.
    const bool stored = static_cast<size_t>(winW) * static_cast<size_t>(ax.maxTaps()) <= kMaxStoredTaps;
    TapTable tx;
    if (stored) tx = makeTable(ax, jx0, jx0 + winW);
    std::vector<float> wx(static_cast<size_t>(ax.maxTaps()) + 1);

    // Source row y, resampled horizontally to the visible columns, lives in ring slot y % ring.
    const int ring = ay.maxTaps();
    const size_t lineLen = static_cast<size_t>(winW) * CH;
    std::vector<float> rows(static_cast<size_t>(ring) * lineLen);
    std::vector<float> in(static_cast<size_t>(src.width) * CH);

    auto resampleRow = [&](int y) {
        const uint8_t* s = src.pixels.data() + static_cast<size_t>(y) * src.stride();
        // Colour is premultiplied by alpha before filtering, so fully transparent pixels cannot
        // spread their colour into their neighbours.
        if constexpr (CH == 4) {
            for (int x = 0; x < src.width; ++x) {
                const float a = s[x * 4 + 3];
                const float f = a * (1.0f / 255.0f);
                in[x * 4] = s[x * 4] * f;
                in[x * 4 + 1] = s[x * 4 + 1] * f;
                in[x * 4 + 2] = s[x * 4 + 2] * f;
                in[x * 4 + 3] = a;
            }
        } else {
            for (size_t k = 0; k < in.size(); ++k) in[k] = s[k];
        }
        float* o = rows.data() + static_cast<size_t>(y % ring) * lineLen;
        for (int x = 0; x < winW; ++x) {
            int st;
            int n;
            const float* w;
            if (stored) {
                st = tx.start[x];
                n = tx.count[x];
                w = tx.w.data() + tx.offset[x];
            } else {
                n = ax.taps(jx0 + x, st, wx.data());
                w = wx.data();
            }
            // The taps are consecutive source samples starting at st, so the pointer advances CH
            // floats per tap.
            const float* p = in.data() + static_cast<size_t>(st) * CH;
            float acc[CH] = {};
            for (int k = 0; k < n; ++k) {
                for (int c = 0; c < CH; ++c) acc[c] += w[k] * p[k * CH + c];
            }
            for (int c = 0; c < CH; ++c) o[x * CH + c] = acc[c];
        }
    };

    std::vector<float> wy(static_cast<size_t>(ring) + 1);
    std::vector<float> acc(lineLen);
    int nextRow = 0;  // rows below this are resampled (those still needed are in the ring)
    for (int Y = g.visY0; Y < g.visY1; ++Y) {
        int st = 0;
        // The output row's index inside the whole scaled picture; iy0 skips the rows cut off above
        // the canvas.
        const int n = ay.taps(iy0 + (Y - g.visY0), st, wy.data());
        // Starts never decrease from one output row to the next, so the ring holds every row
        // still needed; should one have left the ring anyway, it is made again.
        if (st < nextRow - ring) nextRow = st;
        // Source rows below st are no longer needed, so they are skipped rather than resampled.
        if (nextRow < st) nextRow = st;
        while (nextRow < st + n) resampleRow(nextRow++);
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int k = 0; k < n; ++k) {
            const float wk = wy[k];
            const float* r = rows.data() + static_cast<size_t>((st + k) % ring) * lineLen;
            for (size_t i = 0; i < lineLen; ++i) acc[i] += wk * r[i];
        }
        // Writes into the window's columns of canvas row Y; the canvas has 3 bytes per pixel
        // whatever CH is.
        uint8_t* o = out.pixels.data() + (static_cast<size_t>(Y) * out.width + g.visX0) * 3;
        if constexpr (CH == 3) {
            for (size_t i = 0; i < lineLen; ++i) o[i] = toByte(acc[i]);
        } else {
            for (int x = 0; x < winW; ++x) {
                const float* f = &acc[static_cast<size_t>(x) * 4];
                // Filter overshoot can push colour above alpha, or alpha outside 0..255, and
                // clamping both keeps the white composite in range. E.g. colour 0 at alpha 128
                // gives 0 + 127 = 127.
                const float a = std::clamp(f[3], 0.0f, 255.0f);
                const float white = 255.0f - a;  // premultiplied colour over opaque white
                o[x * 3] = toByte(std::min(f[0], a) + white);
                o[x * 3 + 1] = toByte(std::min(f[1], a) + white);
                o[x * 3 + 2] = toByte(std::min(f[2], a) + white);
            }
        }
    }
}

}  // namespace

Image drawFitted(const Image& src, const FitGeometry& g) {
    Image out;
    out.width = g.canvasW;
    out.height = g.canvasH;
    out.channels = 3;
    if (g.canvasW <= 0 || g.canvasH <= 0) return out;
    // The white fill comes first, so pad margins and every early return below leave white.
    out.pixels.assign(static_cast<size_t>(g.canvasW) * static_cast<size_t>(g.canvasH) * 3, 255);
    // A source that is empty, has a channel count other than 3 or 4, or holds fewer bytes than
    // stride × height is not drawn, and the canvas stays white.
    const bool valid = !src.empty() && (src.channels == 3 || src.channels == 4) &&
                       src.pixels.size() >= src.stride() * static_cast<size_t>(src.height);
    if (!valid || g.visX0 >= g.visX1 || g.visY0 >= g.visY1) return out;
    if (src.channels == 3) {
        drawWindow<3>(src, g, out);
    } else {
        drawWindow<4>(src, g, out);
    }
    return out;
}

Fitted fitImage(const Image& src, int W, int H, bool crop) {
    Fitted f;
    // An empty source is returned unchanged with upscaled false, not as a blank canvas.
    if (src.empty()) {
        f.image = src;
        return f;
    }
    const FitGeometry g = fitGeometry(src.width, src.height, W, H, crop);
    f.image = drawFitted(src, g);
    f.upscaled = g.upscaled;
    return f;
}

// ---- one file ---------------------------------------------------------------------------------

Result<bool> resizeInto(const std::string& source, const std::string& folder, const SizeSpec& want) {
    // O_NONBLOCK keeps open from waiting on a FIFO or device; resizeOpenFileInto then checks the
    // file type with fstat before reading.
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return Result<bool>::fail(Error::of("打不开图片文件：" + std::string(std::strerror(errno))));
    return resizeOpenFileInto(fd.get(), baseName(source), folder, want);
}

Result<bool> resizeOpenFileInto(int fd, const std::string& name, const std::string& folder, const SizeSpec& want) {
    using R = Result<bool>;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return R::fail(Error::of("不是图片文件"));
    // The header first: the size decides the geometry and refuses giant pictures before any
    // pixel is decoded.
    auto head = readImageHeaderFd(fd);
    if (!head.ok()) return R::fail(head.err);
    const int64_t w = head.value.width, h = head.value.height;
    // Checked in 64 bits on the header's dimensions, before the file body is read or any pixel is
    // decoded.
    if (w * h > kMaxImagePixels)
        return R::fail(Error::of("图片太大了（" + std::to_string(w) + "×" + std::to_string(h) + "）"));
    // The read is capped at 1 << 30 bytes.
    auto bytes = readAllFd(fd, 1ull << 30);
    if (!bytes.ok()) return R::fail(bytes.err);

    const FitGeometry g = fitGeometry(w, h, static_cast<int>(want.width), static_cast<int>(want.height), want.crop());
    // A JPEG may be decoded at a reduced DCT scale, but never below twice the scaled picture's
    // size: the last step down is always the Catmull-Rom filter's.
    DecodeOptions opts;
    // Twice the scaled size, clamped to INT_MAX because a crop's scaled side can exceed int. E.g.
    // a picture scaled to 400 wide asks the decoder for at least 800.
    opts.minWidth = static_cast<int>(std::min<int64_t>(2 * g.scaledW, INT_MAX));
    opts.minHeight = static_cast<int>(std::min<int64_t>(2 * g.scaledH, INT_MAX));
    auto img = decodeImage(bytes.value, opts);
    // Each large buffer is released as soon as the next stage has what it needs, which lowers peak
    // memory across decode, draw and encode.
    bytes.value = std::string();
    if (!img.ok()) return R::fail(img.err);

    Image canvas = drawFitted(img.value, g);
    img.value = Image();
    auto encoded = want.jpeg() ? encodeJPEG(canvas, static_cast<int>(want.quality)) : encodePNG(canvas);
    if (!encoded.ok()) return R::fail(encoded.err);
    canvas = Image();
    // The file is written only after encoding succeeds, so a failed decode or encode creates no
    // file.
    auto written = writeNewFileInto(folder, sizedName(name, want), encoded.value);
    if (!written.ok()) return R::fail(written.err);
    R r;
    // True when the geometry's scale exceeded 1, measured against the full-size picture even when
    // the decode was reduced.
    r.value = g.upscaled;
    return r;
}

}  // namespace lumora

/*
 * Resizes 8-bit RGB or RGBA images with a separable Catmull-Rom filter, and computes target sizes.
 * makeTaps precomputes each axis's weights once. resample filters every needed source row
 * horizontally into floats, then combines those rows vertically. resizeCatmullRom turns the floats
 * back into bytes and keeps alpha, undoing premultiplication. resizeOverWhite composites onto
 * white into three channels. Invalid input or a non-positive size gives an empty Image.
 */
#include "imagescale.h"

#include <algorithm>
#include <cmath>

namespace lumora {

namespace {

// The cubic kernel is 1 at 0 and 0 at distances 1 and 2. Between 1 and 2 it dips below zero (about
// -0.0625 at 1.5), so outputs can overshoot; toByte clamps them.
float catmullRom(float x) {
    x = std::fabs(x);
    if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
    if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

// The taps of one axis: for output i, weights[i*maxTaps .. +count[i]] apply to source pixels
// start[i], start[i]+1, ...
struct Taps {
    int maxTaps = 0;
    std::vector<int> start, count;
    std::vector<float> weights;
};

// When shrinking, the kernel is widened by the scale so each output covers its whole footprint;
// enlarging keeps width 1. Take 1000 to 250: scale 4, support 8, maxTaps 18. Output 0 has center
// 2, giving lo = ceil(-6.5), clamped to 0, and hi = floor(9.5) = 9, which is 10 taps. Leading zero
// weights are skipped and trailing ones trimmed, so start and count span only nonzero ends.
Taps makeTaps(int srcN, int dstN) {
    Taps t;
    const double scale = static_cast<double>(srcN) / dstN;
    const double widen = std::max(scale, 1.0);
    const double support = 2.0 * widen;
    t.maxTaps = static_cast<int>(std::ceil(support * 2)) + 2;
    t.start.resize(dstN);
    t.count.resize(dstN);
    t.weights.assign(static_cast<size_t>(dstN) * t.maxTaps, 0.0f);
    for (int i = 0; i < dstN; ++i) {
        const double center = (i + 0.5) * scale;  // in source pixel units
        int lo = static_cast<int>(std::ceil(center - support - 0.5));
        int hi = static_cast<int>(std::floor(center + support - 0.5));
        lo = std::max(lo, 0);
        hi = std::min(hi, srcN - 1);
        float* w = &t.weights[static_cast<size_t>(i) * t.maxTaps];
        double sum = 0;
        int first = -1, n = 0;
        for (int j = lo; j <= hi && n < t.maxTaps; ++j) {
            // Dividing by widen converts the source distance into kernel units.
            float k = catmullRom(static_cast<float>((j + 0.5 - center) / widen));
            if (first < 0) {
                if (k == 0.0f) continue;
                first = j;
            }
            w[n++] = k;
            sum += k;
        }
        while (n > 1 && w[n - 1] == 0.0f) --n;
        if (first < 0 || sum == 0) {  // cannot happen for srcN >= 1, but keep a sane tap
            first = std::clamp(static_cast<int>(center), 0, srcN - 1);
            n = 1;
            w[0] = 1.0f;
            sum = 1.0;
        }
        // Normalising makes the weights add up to 1, so a flat colour stays flat where the kernel
        // is cut at an image edge.
        for (int k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
        t.start[i] = first;
        t.count[i] = n;
    }
    return t;
}

// Rows first: every source row becomes dstW pixels of float channels (premultiplied when
// `premultiply`), then columns: every output row is a weighted sum of those rows.
template <int CH>
std::vector<float> resample(const Image& src, int dstW, int dstH, bool premultiply) {
    const Taps tx = makeTaps(src.width, dstW);
    const Taps ty = makeTaps(src.height, dstH);
    const size_t rowLen = static_cast<size_t>(dstW) * CH;

    // Only the source rows some output row needs.
    const int rowLo = ty.start.front();
    const int rowHi = ty.start.back() + ty.count.back();  // exclusive
    std::vector<float> mid(static_cast<size_t>(rowHi - rowLo) * rowLen);
    std::vector<float> line(static_cast<size_t>(src.width) * CH);
    for (int y = rowLo; y < rowHi; ++y) {
        const uint8_t* s = src.pixels.data() + static_cast<size_t>(y) * src.stride();
        // Colour is multiplied by alpha/255 before filtering, so colour from transparent pixels
        // does not bleed into visible edges. For example, (200,0,0,128) becomes about
        // (100.4,0,0,128).
        if (CH == 4 && premultiply) {
            for (int x = 0; x < src.width; ++x) {
                const float a = s[x * 4 + 3];
                const float f = a * (1.0f / 255.0f);
                line[x * 4] = s[x * 4] * f;
                line[x * 4 + 1] = s[x * 4 + 1] * f;
                line[x * 4 + 2] = s[x * 4 + 2] * f;
                line[x * 4 + 3] = a;
            }
        } else {
            // Copies width*CH bytes, channel values unchanged, from the start of row y; any bytes
            // past them in the stride are never read.
            for (size_t i = 0; i < line.size(); ++i) line[i] = s[i];
        }
        float* out = mid.data() + static_cast<size_t>(y - rowLo) * rowLen;
        for (int x = 0; x < dstW; ++x) {
            const float* w = &tx.weights[static_cast<size_t>(x) * tx.maxTaps];
            const float* in = line.data() + static_cast<size_t>(tx.start[x]) * CH;
            float acc[CH] = {};
            const int n = tx.count[x];
            for (int k = 0; k < n; ++k) {
                for (int c = 0; c < CH; ++c) acc[c] += w[k] * in[k * CH + c];
            }
            for (int c = 0; c < CH; ++c) out[x * CH + c] = acc[c];
        }
    }

    // The vector starts zeroed, and the vertical pass adds each weighted intermediate row into it.
    std::vector<float> result(rowLen * static_cast<size_t>(dstH));
    for (int y = 0; y < dstH; ++y) {
        float* acc = result.data() + static_cast<size_t>(y) * rowLen;
        const float* w = &ty.weights[static_cast<size_t>(y) * ty.maxTaps];
        const int n = ty.count[y];
        for (int k = 0; k < n; ++k) {
            const float wk = w[k];
            const float* in = mid.data() + static_cast<size_t>(ty.start[y] + k - rowLo) * rowLen;
            for (size_t i = 0; i < rowLen; ++i) acc[i] += wk * in[i];
        }
    }
    return result;
}

// Rounds half up and clamps overshoot from the negative lobes. !(v > 0) also catches NaN.
inline uint8_t toByte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v + 0.5f);
}

// The pixel buffer must hold `height` rows of `stride` bytes.
bool validImage(const Image& src) {
    return !src.empty() && (src.channels == 3 || src.channels == 4) &&
           src.pixels.size() >= src.stride() * static_cast<size_t>(src.height);
}

}  // namespace

// Only shrinks, rounding to nearest, and never goes below 1. 4000×3000 with maxEdge 512 gives f =
// 0.128, so 512×384.
Size thumbSize(int w, int h, int maxEdge) {
    Size s{w, h};
    const int m = std::max(w, h);
    if (m > maxEdge) {
        const double f = static_cast<double>(maxEdge) / m;
        s.width = static_cast<int>(w * f + 0.5);
        s.height = static_cast<int>(h * f + 0.5);
    }
    s.width = std::max(s.width, 1);
    s.height = std::max(s.height, 1);
    return s;
}

// Sets the longer edge (width on a tie) to `edge`, up or down, and scales the other by truncating
// integer division. 3000×4000 with edge 1024 gives 3000*1024/4000 = 768, so 768×1024. The int64
// product avoids overflow, and max(w,1) keeps a zero width from dividing by zero.
Size fitEdgeSize(int w, int h, int edge) {
    Size s;
    if (w < h) {
        s = {static_cast<int>(static_cast<int64_t>(w) * edge / h), edge};
    } else {
        s = {edge, static_cast<int>(static_cast<int64_t>(h) * edge / std::max(w, 1))};
    }
    s.width = std::max(s.width, 1);
    s.height = std::max(s.height, 1);
    return s;
}

Image resizeCatmullRom(const Image& src, int width, int height) {
    Image out;
    if (!validImage(src) || width <= 0 || height <= 0) return out;
    out.width = width;
    out.height = height;
    out.channels = src.channels;
    out.pixels.resize(out.stride() * static_cast<size_t>(height));
    if (src.channels == 3) {
        auto f = resample<3>(src, width, height, false);
        for (size_t i = 0; i < f.size(); ++i) out.pixels[i] = toByte(f[i]);
        return out;
    }
    // Opaque images skip premultiplication, since every factor would be 1, and their filtered
    // alpha is simply rounded.
    const bool opaque = src.opaque();
    auto f = resample<4>(src, width, height, !opaque);
    for (size_t i = 0; i < f.size(); i += 4) {
        const float a = std::clamp(f[i + 3], 0.0f, 255.0f);
        const uint8_t ab = toByte(a);
        out.pixels[i + 3] = ab;
        if (opaque) {
            out.pixels[i] = toByte(f[i]);
            out.pixels[i + 1] = toByte(f[i + 1]);
            out.pixels[i + 2] = toByte(f[i + 2]);
        } else if (ab == 0) {
            // Fully transparent pixels get black colour.
            out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = 0;
        } else {
            // For example, a premultiplied colour of 127.5 at alpha 127.5 returns to 255.
            const float un = 255.0f / a;
            // A colour cannot exceed its alpha when premultiplied.
            out.pixels[i] = toByte(std::min(f[i], a) * un);
            out.pixels[i + 1] = toByte(std::min(f[i + 1], a) * un);
            out.pixels[i + 2] = toByte(std::min(f[i + 2], a) * un);
        }
    }
    return out;
}

// Premultiplied colour plus (255 − alpha) of white. A transparent pixel becomes 255 white, and
// (127.5,0,0,127.5) becomes (255,127.5,127.5), which rounds to (255,128,128). Three-channel
// sources are only resized.
Image resizeOverWhite(const Image& src, int width, int height) {
    Image out;
    if (!validImage(src) || width <= 0 || height <= 0) return out;
    out.width = width;
    out.height = height;
    out.channels = 3;
    out.pixels.resize(out.stride() * static_cast<size_t>(height));
    if (src.channels == 3) {
        auto f = resample<3>(src, width, height, false);
        for (size_t i = 0; i < f.size(); ++i) out.pixels[i] = toByte(f[i]);
        return out;
    }
    auto f = resample<4>(src, width, height, true);
    uint8_t* o = out.pixels.data();
    for (size_t i = 0, j = 0; i < f.size(); i += 4, j += 3) {
        const float a = std::clamp(f[i + 3], 0.0f, 255.0f);
        const float white = 255.0f - a;  // premultiplied colour over opaque white
        o[j] = toByte(std::min(f[i], a) + white);
        o[j + 1] = toByte(std::min(f[i + 1], a) + white);
        o[j + 2] = toByte(std::min(f[i + 2], a) + white);
    }
    return out;
}

}  // namespace lumora

/*
 * Scales 8-bit RGB or RGBA pictures with a separable cubic filter, and works out target sizes for
 * thumbnails and fixed-edge fits. makeTaps builds, for each output pixel of one axis, the first
 * source index, a tap count and weights that sum to one. resample filters each needed source row
 * horizontally on demand and keeps those rows in a small ring. It then sums them vertically into
 * one float row per output row and hands that row to a callback that writes bytes.
 * resizeCatmullRom keeps the channel count and undoes premultiplication, while resizeOverWhite
 * blends onto white and returns RGB.
 */
#include "pictures/imagescale.h"

#include <algorithm>
#include <cmath>

namespace lumora {

namespace {

// The cubic of |x| is 1 at 0, 0 at 1 and at 2, and negative between 1 and 2, so outputs can
// overshoot. For example, x = 1.5 gives -0.0625, and anything from 2 on gives 0.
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

Taps makeTaps(int srcN, int dstN) {
    Taps t;
    // A scale above 1 means shrinking, and the kernel is stretched by that factor. Halving (scale
    // 2) reaches 4 source pixels to each side, while enlarging keeps a reach of 2.
    const double scale = static_cast<double>(srcN) / dstN;
    const double widen = std::max(scale, 1.0);
    const double support = 2.0 * widen;
    // Room for every source centre within ±support plus slack: a support of 2 gives 6 slots and a
    // support of 4 gives 10.
    t.maxTaps = static_cast<int>(std::ceil(support * 2)) + 2;
    t.start.resize(dstN);
    t.count.resize(dstN);
    t.weights.assign(static_cast<size_t>(dstN) * t.maxTaps, 0.0f);
    for (int i = 0; i < dstN; ++i) {
        const double center = (i + 0.5) * scale;  // in source pixel units
        // lo and hi bound the source pixels whose centres j + 0.5 lie within support of the output
        // centre, and they are then clamped to the picture.
        int lo = static_cast<int>(std::ceil(center - support - 0.5));
        int hi = static_cast<int>(std::floor(center + support - 0.5));
        lo = std::max(lo, 0);
        hi = std::min(hi, srcN - 1);
        float* w = &t.weights[static_cast<size_t>(i) * t.maxTaps];
        double sum = 0;
        int first = -1, n = 0;
        // Leading zero weights are skipped so start[i] names the first pixel that contributes, and
        // n never passes maxTaps, so one output's weights never spill into the next.
        for (int j = lo; j <= hi && n < t.maxTaps; ++j) {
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
        // Dividing by the sum makes the kept weights add to 1 after pixels outside the picture
        // were clamped away, so edges do not darken.
        for (int k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
        t.start[i] = first;
        t.count[i] = n;
    }
    return t;
}

// Rows first: a source row becomes dstW pixels of float channels (premultiplied when
// `premultiply`), then columns: every output row is a weighted sum of those rows, handed to
// `emit(y, row)` as it is made. Only the few source rows the current output row needs are kept
// (a ring of maxTaps rows): whole float copies of the picture were most of a thumbnail's time.
template <int CH, typename Emit>
void resample(const Image& src, int dstW, int dstH, bool premultiply, Emit&& emit) {
    const Taps tx = makeTaps(src.width, dstW);
    const Taps ty = makeTaps(src.height, dstH);
    const size_t rowLen = static_cast<size_t>(dstW) * CH;

    // The ring has as many slots as one output row can need.
    const int ringRows = ty.maxTaps;
    std::vector<float> ring(static_cast<size_t>(ringRows) * rowLen);
    std::vector<int> ringHolds(static_cast<size_t>(ringRows), -1);  // the source row in each slot
    std::vector<float> line(static_cast<size_t>(src.width) * CH);
    auto scaledRow = [&](int y) -> const float* {
        // The slot is y modulo the ring size. One output row reads at most ringRows consecutive
        // source rows, so they never evict each other, and rows shared with the previous output
        // row are found again.
        const size_t slot = static_cast<size_t>(y % ringRows);
        float* out = ring.data() + slot * rowLen;
        if (ringHolds[slot] == y) return out;
        ringHolds[slot] = y;
        const uint8_t* s = src.pixels.data() + static_cast<size_t>(y) * src.stride();
        // Colour is scaled by alpha/255 while alpha stays in 0..255, so a pixel with alpha 0 adds
        // no colour to its neighbours.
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
            // RGB, and RGBA that is not premultiplied, are copied as they are.
            for (size_t i = 0; i < line.size(); ++i) line[i] = s[i];
        }
        for (int x = 0; x < dstW; ++x) {
            const float* w = &tx.weights[static_cast<size_t>(x) * tx.maxTaps];
            // The count[x] source pixels read here are consecutive, starting at tx.start[x].
            const float* in = line.data() + static_cast<size_t>(tx.start[x]) * CH;
            // one local sum per channel, so they stay in registers
            float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            const int n = tx.count[x];
            for (int k = 0; k < n; ++k, in += CH) {
                const float wk = w[k];
                a0 += wk * in[0];
                a1 += wk * in[1];
                a2 += wk * in[2];
                if constexpr (CH == 4) a3 += wk * in[3];
            }
            float* o = out + static_cast<size_t>(x) * CH;
            o[0] = a0;
            o[1] = a1;
            o[2] = a2;
            if constexpr (CH == 4) o[3] = a3;
        }
        return out;
    };

    std::vector<float> acc(rowLen);
    for (int y = 0; y < dstH; ++y) {
        // acc is reused for every output row, so it must start at zero each time.
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = &ty.weights[static_cast<size_t>(y) * ty.maxTaps];
        const int n = ty.count[y];
        float* __restrict sum = acc.data();
        for (int k = 0; k < n; ++k) {
            const float wk = w[k];
            const float* __restrict in = scaledRow(ty.start[y] + k);
            for (size_t i = 0; i < rowLen; ++i) sum[i] += wk * in[i];
        }
        // The row handed on is overwritten by the next output row, so emit must consume it at
        // once.
        emit(y, acc.data());
    }
}

// Rounds to the nearest byte with clamping. Cubic overshoot can make values negative or above 255,
// so negatives and NaN become 0 and values of 255 and above become 255; 127.6 becomes 128.
inline uint8_t toByte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v + 0.5f);
}

// resample reads rows by stride, so the buffer must hold height full rows.
bool validImage(const Image& src) {
    return !src.empty() && (src.channels == 3 || src.channels == 4) &&
           src.pixels.size() >= src.stride() * static_cast<size_t>(src.height);
}

}  // namespace

// Only a picture whose longer side exceeds maxEdge is shrunk, with both sides scaled and rounded.
// For example, 4000×3000 with 256 uses f = 0.064 and gives 256×192. Each side is at least 1.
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

// The long side becomes exactly edge, and the other side is truncated by 64-bit division: 300×1000
// with edge 512 gives 153×512. Equal sides take the second branch.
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
    // Invalid input or a non-positive size gives an empty Image.
    if (!validImage(src) || width <= 0 || height <= 0) return out;
    out.width = width;
    out.height = height;
    out.channels = src.channels;
    out.pixels.resize(out.stride() * static_cast<size_t>(height));
    const size_t rowLen = out.stride();
    if (src.channels == 3) {
        resample<3>(src, width, height, false, [&](int y, const float* f) {
            uint8_t* o = out.pixels.data() + static_cast<size_t>(y) * rowLen;
            for (size_t i = 0; i < rowLen; ++i) o[i] = toByte(f[i]);
        });
        return out;
    }
    // When src.opaque() holds, colours are filtered without premultiplying and written back
    // directly.
    const bool opaque = src.opaque();
    resample<4>(src, width, height, !opaque, [&](int y, const float* f) {
        uint8_t* o = out.pixels.data() + static_cast<size_t>(y) * rowLen;
        for (size_t i = 0; i < rowLen; i += 4) {
            // Alpha is clamped because the cubic's overshoot can leave the range.
            const float a = std::clamp(f[i + 3], 0.0f, 255.0f);
            const uint8_t ab = toByte(a);
            o[i + 3] = ab;
            if (opaque) {
                o[i] = toByte(f[i]);
                o[i + 1] = toByte(f[i + 1]);
                o[i + 2] = toByte(f[i + 2]);
            } else if (ab == 0) {
                o[i] = o[i + 1] = o[i + 2] = 0;
            } else {
                // This undoes premultiplication. A filtered alpha of 127.5 with red 63.75 gives
                // 63.75 × 2 = 127.5, written as 128.
                const float un = 255.0f / a;
                // A colour cannot exceed its alpha when premultiplied.
                o[i] = toByte(std::min(f[i], a) * un);
                o[i + 1] = toByte(std::min(f[i + 1], a) * un);
                o[i + 2] = toByte(std::min(f[i + 2], a) * un);
            }
        }
    });
    return out;
}

Image resizeOverWhite(const Image& src, int width, int height) {
    if (src.channels == 3) return resizeCatmullRom(src, width, height);  // nothing to see through
    Image out;
    if (!validImage(src) || width <= 0 || height <= 0) return out;
    out.width = width;
    out.height = height;
    out.channels = 3;
    out.pixels.resize(out.stride() * static_cast<size_t>(height));
    const size_t rowLen = out.stride();
    // Premultiplication is always used here, so transparent pixels add no colour before the white
    // is blended in.
    resample<4>(src, width, height, true, [&](int y, const float* f) {
        uint8_t* o = out.pixels.data() + static_cast<size_t>(y) * rowLen;
        for (int x = 0; x < width; ++x) {
            const float* p = f + static_cast<size_t>(x) * 4;
            const float a = std::clamp(p[3], 0.0f, 255.0f);
            const float white = 255.0f - a;  // premultiplied colour over opaque white
            // Half-transparent red (alpha 128) gives red 128 + 127 = 255 and green 0 + 127 = 127.
            // Alpha 0 gives pure white.
            o[x * 3] = toByte(std::min(p[0], a) + white);
            o[x * 3 + 1] = toByte(std::min(p[1], a) + white);
            o[x * 3 + 2] = toByte(std::min(p[2], a) + white);
        }
    });
    return out;
}

}  // namespace lumora

#pragma once
// Resampling with the Catmull-Rom cubic (B = 0, C = 1/2, support 2). Separable: rows first,
// then columns. When shrinking, the kernel is widened by the shrink factor so every source pixel
// contributes (a real filter, not point sampling); taps that fall outside the picture are
// dropped and the rest renormalised. Pixel centres sit at half-integers on both grids.
#include "pictures/imagecodec.h"

namespace lumora {

struct Size {
    int width = 0;
    int height = 0;
};

// Thumbnail size: longer edge at most `maxEdge`, sides w*s + 0.5 truncated, at least 1.
Size thumbSize(int w, int h, int maxEdge);
// Long edge exactly `edge` with integer division (w < h: w*edge/h by edge), at least 1.
Size fitEdgeSize(int w, int h, int edge);

// Keeps the layout: RGB in, RGB out; RGBA is filtered with premultiplied alpha (so transparent
// pixels do not bleed their colour) and returned not premultiplied, replacing the destination.
Image resizeCatmullRom(const Image& src, int width, int height);

// Draws the picture scaled onto an opaque white canvas of the given size (transparent parts
// become white). The result is RGB.
Image resizeOverWhite(const Image& src, int width, int height);

}  // namespace lumora

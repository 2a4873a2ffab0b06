#pragma once
// Sized export: copies of pictures at an exact width and height, letterboxed on white ("pad")
// or filled and cut ("crop"), as PNG or JPEG.
//
// Only the part of the scaled picture that lands on the W×H canvas is computed: a crop of a
// 1×8192 picture to 8192×8192 scales it to 8192×67108864 in theory, but only 8192 rows of that
// are visible, and only those are made. Sizes are 64-bit throughout.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "pictures/imagecodec.h"
#include "base/jsonio.h"

namespace lumora {

inline constexpr int kMaxExportSide = 8192;
inline constexpr int kDefaultExportQuality = 92;

struct SizeSpec {
    int64_t width = 0;
    int64_t height = 0;
    std::string fit;      // "crop" or "pad" after normalising
    std::string format;   // "jpeg" or "png" after normalising
    int64_t quality = 0;  // 1..100 after normalising

    bool crop() const { return fit == "crop"; }
    bool jpeg() const { return format == "jpeg"; }
};

// The page's record, read strictly (a wrong-typed member is an error); unknown keys ignored.
Result<SizeSpec> sizeSpecFromJSON(const json& v);
// Errors: "导出尺寸不对(%d×%d)", "导出尺寸太大了,最长边不能超过 %d 像素".
Result<SizeSpec> normalizeSizeSpec(SizeSpec want);

struct SizedResult {
    std::string dir;
    int64_t written = 0;
    int64_t upscaled = 0;
    int64_t failed = 0;
};
json sizedResultToJSON(const SizedResult& r);

// Where a w×h picture goes on a W×H canvas.
struct FitGeometry {
    int canvasW = 0, canvasH = 0;
    double scale = 1;
    int64_t scaledW = 0, scaledH = 0;  // the whole scaled picture, at least 1×1
    int64_t x0 = 0, y0 = 0;            // its top-left corner on the canvas (may be negative)
    // The visible window on the canvas: [visX0, visX1) × [visY0, visY1).
    int visX0 = 0, visY0 = 0, visX1 = 0, visY1 = 0;
    bool upscaled = false;
};
// s = min(W/w, H/h) for pad, max for crop; scaled sides ⌊w·s + 0.5⌋ (at least 1); the corner
// at (W − nw) / 2, (H − nh) / 2 with the division truncating toward zero.
FitGeometry fitGeometry(int64_t w, int64_t h, int W, int H, bool crop);

// The W×H opaque RGB canvas: white, with `src` scaled by Catmull-Rom (support 2, widened when
// shrinking) into the geometry's rectangle, composited over white, cut to the canvas. `src` may
// be a reduced decode of the picture the geometry was computed for: it is stretched over the
// same rectangle.
Image drawFitted(const Image& src, const FitGeometry& g);

// The fitted W×H canvas of a whole decoded picture, and whether it was enlarged.
struct Fitted {
    Image image;
    bool upscaled = false;
};
Fitted fitImage(const Image& src, int W, int H, bool crop);

// "<stem>_<W>x<H>.jpg" or ".png" for a source base name.
std::string sizedName(const std::string& sourceBase, const SizeSpec& want);

// Decodes `source` (refusing pictures above kMaxImagePixels before decoding), fits it, and
// writes it into `folder` under sizedName or the first free " (n)" up to (999), created
// exclusively; a failed write leaves nothing. Returns whether the picture was enlarged.
Result<bool> resizeInto(const std::string& source, const std::string& folder, const SizeSpec& want);
// The same from a file already open (and checked) as `fd`, named after the base name `name`.
// The descriptor stays the caller's.
Result<bool> resizeOpenFileInto(int fd, const std::string& name, const std::string& folder, const SizeSpec& want);

}  // namespace lumora

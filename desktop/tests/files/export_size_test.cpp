// Sized export: the size record the page sends, the geometry, the windowed scaler, and the written files
// against ImageMagick as an independent oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "files/export_size.h"
#include "pictures/imagecodec.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;
namespace fs = std::filesystem;

std::string imageMagick() { return "/usr/bin/convert"; }

// Appends a redirect so the tool prints nothing, and returns the raw std::system status; callers
// only compare it with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Peak signal-to-noise ratio over every RGB byte. It returns 0 when the sizes differ or the
// picture is empty, and 99 when the pictures are identical (zero error). For example, a mean
// squared error of 1 gives 10·log10(65025) ≈ 48.1 dB.
double psnr(const Image& a, const Image& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.channels, 3);
    EXPECT_EQ(b.channels, 3);
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        se += d * d;
    }
    const double mse = se / double(a.pixels.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns an empty Image if decoding fails. A 4-channel result is cut down to RGB by copying the
// first three bytes of each 4-byte pixel, so psnr and byte comparisons see 3 channels on both
// sides.
Image decodeRGB(const std::string& path) {
    auto img = decodeImageFile(path);
    EXPECT_TRUE(img.ok()) << path << ": " << img.err.text();
    if (!img.ok()) return {};
    if (img.value.channels == 4) {  // the oracle's files are opaque; drop a constant alpha
        Image rgb{img.value.width, img.value.height, 3, {}};
        for (size_t i = 0; i < img.value.pixels.size(); i += 4)
            rgb.pixels.insert(rgb.pixels.end(), img.value.pixels.begin() + i, img.value.pixels.begin() + i + 3);
        return rgb;
    }
    return img.value;
}

// Builds a normalised spec for tests that need a valid one. A spec that fails to normalise is
// reported as a test failure, not thrown.
SizeSpec sized(int64_t w, int64_t h, const char* fit, const char* format, int64_t quality = 0) {
    auto s = normalizeSizeSpec(SizeSpec{w, h, fit, format, quality});
    EXPECT_TRUE(s.ok());
    return s.value;
}

// The cases show the normalising rules. "JPG" becomes "jpeg"; a fit other than exactly "crop"
// (even "Crop") becomes "pad"; an unknown format such as "webp" becomes "png", and an out-of-range
// quality such as 101 falls back to 92; unknown keys like "label" are ignored. 9000×0 reports the
// "wrong size" text, not the "too large" one, so the non-positive check runs before the 8192
// limit.
TEST(SizeSpec, Normalising) {
    struct Case {
        const char* json;
        const char* error;
        const char* fit;
        const char* format;
        int64_t quality;
    } cases[] = {
        {R"({"width":800,"height":800,"fit":"crop","format":"JPG"})", nullptr, "crop", "jpeg", 92},
        {R"({"width":800,"height":800,"fit":"Crop","format":"jpeg","quality":100,"label":"x"})", nullptr, "pad", "jpeg",
         100},
        {R"({"width":800,"height":800,"format":"webp","quality":101})", nullptr, "pad", "png", 92},
        {R"({"width":1,"height":8192,"fit":"crop","format":"png","quality":1})", nullptr, "crop", "png", 1},
        {R"({"width":0,"height":600})", "导出尺寸不对(0×600)", "", "", 0},
        {R"({"width":800,"height":-3})", "导出尺寸不对(800×-3)", "", "", 0},
        {R"({"width":8193,"height":600})", "导出尺寸太大了,最长边不能超过 8192 像素", "", "", 0},
        {R"({"width":9000,"height":0})", "导出尺寸不对(9000×0)", "", "", 0},
    };
    for (const auto& c : cases) {
        auto v = parseJSON(c.json);
        ASSERT_TRUE(v.ok());
        auto raw = sizeSpecFromJSON(v.value);
        ASSERT_TRUE(raw.ok()) << c.json;
        auto s = normalizeSizeSpec(raw.value);
        if (c.error) {
            ASSERT_FALSE(s.ok()) << c.json;
            EXPECT_EQ(s.err.text(), c.error);
            continue;
        }
        ASSERT_TRUE(s.ok()) << c.json;
        EXPECT_EQ(s.value.fit, c.fit) << c.json;
        EXPECT_EQ(s.value.format, c.format) << c.json;
        EXPECT_EQ(s.value.quality, c.quality) << c.json;
    }
    // A width given as a string is rejected by sizeSpecFromJSON itself, before normalising.
    auto wrongType = parseJSON(R"({"width":"800","height":800})");
    EXPECT_FALSE(sizeSpecFromJSON(wrongType.value).ok());
    // Only the last extension is replaced: "a.b.png" keeps "a.b", gains "_800x800", and takes
    // ".jpg" from the "jpeg" format. A name without an extension just gains the suffix.
    EXPECT_EQ(sizedName("a.b.png", sized(800, 800, "pad", "jpeg")), "a.b_800x800.jpg");
    EXPECT_EQ(sizedName("notes", sized(1080, 1440, "crop", "png")), "notes_1080x1440.png");
}

// Pad scales by the smaller of W/w and H/h; crop scales by the larger. The picture is then centred
// with (canvas − scaled) / 2 truncated toward zero. Example: 1000×500 padded into 2000×2000 scales
// by 2 to 2000×1000, and y0 = (2000 − 1000) / 2 = 500. 4000×3000 cropped to 1080×1440 scales by
// 0.48 to 1920×1440, and x0 = (1080 − 1920) / 2 = −420. 1×8192 cropped to 8192² gives a height of
// 67,108,864 and y0 = −33,550,336, which needs 64-bit fields.
TEST(FitGeometry, ScaleSizeAndOffset) {
    struct Case {
        int64_t w, h;
        int W, H;
        bool crop;
        int64_t nw, nh, x0, y0;
        bool up;
    } cases[] = {
        {1000, 500, 2000, 2000, false, 2000, 1000, 0, 500, true},   // pad: bars above and below
        {1024, 1024, 1080, 1440, true, 1440, 1440, -180, 0, true},  // crop: 180 cut on each side
        {2048, 2048, 800, 800, false, 800, 800, 0, 0, false},
        {1001, 1000, 800, 800, true, 801, 800, 0, 0, false},  // (800-801)/2 truncates to 0, not -1
        {4000, 3000, 1080, 1440, true, 1920, 1440, -420, 0, false},
        {3, 1, 10, 10, true, 30, 10, -10, 0, true},
        {1, 8192, 8192, 8192, true, 8192, 67108864, 0, -33550336, true},  // 64-bit sizes
        {100000000, 1, 800, 800, false, 800, 1, 0, 399, false},           // at least one pixel high
    };
    for (const auto& c : cases) {
        auto g = fitGeometry(c.w, c.h, c.W, c.H, c.crop);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.W) + "x" +
                     std::to_string(c.H));
        EXPECT_EQ(g.scaledW, c.nw);
        EXPECT_EQ(g.scaledH, c.nh);
        EXPECT_EQ(g.x0, c.x0);
        EXPECT_EQ(g.y0, c.y0);
        EXPECT_EQ(g.upscaled, c.up);
        // The visible window is the placed picture clipped to the canvas; with negative offsets it
        // starts at 0 and ends at the canvas edge.
        EXPECT_EQ(g.visX0, std::max<int64_t>(c.x0, 0));
        EXPECT_EQ(g.visX1, std::min<int64_t>(c.x0 + c.nw, c.W));
        EXPECT_EQ(g.visY1, std::min<int64_t>(c.y0 + c.nh, c.H));
    }
}

// Deterministic test picture with a diagonal ramp, a parabola and a block checkerboard of 230/20.
// With 4 channels, every third anti-diagonal (x + y divisible by 3) is fully transparent and the
// rest fade with x. Indexing uses size_t so w·h·channels does not overflow int.
Image pattern(int w, int h, int channels) {
    Image img{w, h, channels, std::vector<uint8_t>(size_t(w) * h * channels)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img.pixels[(size_t(y) * w + x) * channels];
            p[0] = uint8_t((x * 7 + y * 3) & 255);
            p[1] = uint8_t((x * x + y) & 255);
            p[2] = uint8_t(((x / 5 + y / 7) & 1) ? 230 : 20);
            if (channels == 4) p[3] = uint8_t((x + y) % 3 == 0 ? 0 : 255 - (x % 50));
        }
    return img;
}

// A crop computes only its visible window; that window must equal the same region of the whole
// scaled picture.
TEST(DrawFitted, WindowMatchesTheWholeScaledPicture) {
    // For each channel count and canvas shape, "whole" keeps the crop's scale but places the full
    // scaled picture at offset 0 on a canvas of its own size. Crop pixel (x, y) must then equal
    // whole pixel (x − x0, y − y0). Only three bytes per pixel are compared because the fitted
    // output is RGB.
    for (int channels : {3, 4}) {
        for (auto [W, H] : {std::pair{60, 90}, std::pair{90, 60}, std::pair{17, 101}}) {
            Image src = pattern(73, 64, channels);
            auto crop = fitGeometry(src.width, src.height, W, H, true);
            FitGeometry whole = crop;  // the same scaled picture on a canvas of its own size
            whole.canvasW = int(crop.scaledW);
            whole.canvasH = int(crop.scaledH);
            whole.x0 = whole.y0 = whole.visX0 = whole.visY0 = 0;
            whole.visX1 = whole.canvasW;
            whole.visY1 = whole.canvasH;
            Image full = drawFitted(src, whole);
            Image win = drawFitted(src, crop);
            ASSERT_EQ(win.width, W);
            ASSERT_EQ(win.height, H);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(win.pixels[(size_t(y) * W + x) * 3 + c],
                                  full.pixels[(size_t(y - crop.y0) * whole.canvasW + (x - crop.x0)) * 3 + c])
                            << "channels " << channels << " at " << x << "," << y << " canvas " << W << "x" << H;
        }
    }
}

// A 1×8192 column cropped to 1024×8192 scales to 1024×8,388,608 in theory (8192×67,108,864 for
// an 8192×8192 crop); only the middle rows are visible, where the column steps from one grey to
// another. Without the window this would need terabytes.
TEST(DrawFitted, GiantCropComputesOnlyTheVisibleRows) {
    // The top half of the column is grey 40 and the bottom half grey 200. Cropped to 1024×8192 it
    // scales by 1024, so the visible 8192 rows cover only source rows 4092 to 4100, around the
    // step.
    Image src{1, 8192, 3, std::vector<uint8_t>(8192 * 3)};
    for (int y = 0; y < 8192; ++y) std::fill_n(&src.pixels[size_t(y) * 3], 3, uint8_t(y < 4096 ? 40 : 200));
    const int W = 1024, H = 8192;
    auto f = fitImage(src, W, H, true);
    ASSERT_TRUE(f.upscaled);
    ASSERT_EQ(f.image.width, W);
    ASSERT_EQ(f.image.height, H);
    auto at = [&](int x, int y) { return int(f.image.pixels[(size_t(y) * W + x) * 3]); };
    // Output row y samples the column at 4092 + (y + 0.5) / 1024; the step sits at 4096 and the
    // kernel reaches two source rows either way.
    for (int y = 0; y < H; ++y) {
        const int v = at(0, y);
        // Rows before 2559 sample at most about 4094.5 and rows from 5632 at least about 4097.5.
        // With a two-row kernel reach, those rows touch only one side of the step and must come
        // out exactly flat.
        if (y < 2559) {
            ASSERT_EQ(v, 40) << y;
        }
        if (y >= 5632) {
            ASSERT_EQ(v, 200) << y;
        }
        ASSERT_TRUE(v >= 25 && v <= 215) << y << ": " << v;  // Catmull-Rom rings a little at a step
        // The source is one pixel wide, so every output column is the same. Checking the last
        // column against the first on every 97th row tests the horizontal window cheaply.
        if (y % 97 == 0) {
            ASSERT_EQ(at(W - 1, y), v) << y;
        }
    }
    // The centre row samples right at the step, so it lands near the midpoint of 40 and 200.
    EXPECT_NEAR(at(W / 2, H / 2), 120, 2);
}

// A fully transparent source comes out as all-white RGB for both pad and crop, so the picture area
// and the bars are both pure 255.
TEST(DrawFitted, TransparencyBecomesWhite) {
    Image clear{40, 20, 4, std::vector<uint8_t>(40 * 20 * 4, 0)};
    for (bool crop : {false, true}) {
        auto f = fitImage(clear, 64, 64, crop);
        ASSERT_EQ(f.image.channels, 3);
        for (uint8_t v : f.image.pixels) ASSERT_EQ(v, 255);
    }
}

// Binary PPM as ImageMagick writes it (cheaper to produce than PNG).
Image readPPM(const std::string& path) {
    const std::string b = slurp(path);
    Image img{0, 0, 3, {}};
    int maxv = 0, n = 0;
    if (std::sscanf(b.c_str(), "P6 %d %d %d%n", &img.width, &img.height, &maxv, &n) != 3 || maxv != 255) return {};
    const size_t size = size_t(img.width) * img.height * 3, off = size_t(n) + 1;
    if (b.size() < off + size) return {};
    img.pixels.assign(b.begin() + off, b.begin() + off + size);
    return img;
}

// The two source files are built once per suite, because encoding them is slow; each test still
// gets its own output folder in out_. They are held through raw pointers that SetUpTestSuite
// creates and TearDownTestSuite deletes, so the temp directory outlives every test in the suite.
class SizedExportFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // A photo-like 4:3 picture: smooth waves with fine texture, as a JPEG.
        Image photo{1200, 900, 3, std::vector<uint8_t>(1200 * 900 * 3)};
        for (int y = 0; y < 900; ++y)
            for (int x = 0; x < 1200; ++x) {
                uint8_t* p = &photo.pixels[(size_t(y) * 1200 + x) * 3];
                const double t = std::sin(x * 0.013) * std::cos(y * 0.021), u = std::sin((x + 2 * y) * 0.05);
                p[0] = uint8_t(128 + 90 * t + 20 * u);
                p[1] = uint8_t(128 + 80 * std::sin(y * 0.008 + x * 0.002) + ((x * 31 + y * 17) % 13));
                p[2] = uint8_t(128 + 100 * std::cos(x * 0.004 - y * 0.006) * t);
            }
        // Quality 95 keeps compression loss small next to the 35 dB threshold used against the
        // oracle.
        auto jpg = encodeJPEG(photo, 95);
        ASSERT_TRUE(jpg.ok());
        jpeg_ = new std::string(*dir_ / "photo.jpg");
        spit(*jpeg_, jpg.value);
        // A 4:3 picture with a transparent hole and a soft edge around it.
        Image a{480, 360, 4, std::vector<uint8_t>(480 * 360 * 4)};
        for (int y = 0; y < 360; ++y)
            for (int x = 0; x < 480; ++x) {
                uint8_t* p = &a.pixels[(size_t(y) * 480 + x) * 4];
                p[0] = uint8_t(x * 255 / 479);
                p[1] = uint8_t(y * 255 / 359);
                p[2] = 128;
                const double d = std::hypot(x - 240.0, y - 180.0);
                // Alpha is 0 inside radius 100 and ramps linearly to 255 at radius 130; for
                // example, d = 115 gives 127.
                p[3] = uint8_t(d < 100 ? 0 : d < 130 ? (d - 100) * 255 / 30 : 255);
            }
        auto png = encodePNG(a);
        ASSERT_TRUE(png.ok());
        png_ = new std::string(*dir_ / "ring.png");
        spit(*png_, png.value);
    }
    static void TearDownTestSuite() {
        delete jpeg_;
        delete png_;
        delete dir_;
    }

    static TempDir* dir_;
    static std::string* jpeg_;
    static std::string* png_;
    TempDir out_;
};
// Null until SetUpTestSuite runs.
TempDir* SizedExportFiles::dir_ = nullptr;
std::string* SizedExportFiles::jpeg_ = nullptr;
std::string* SizedExportFiles::png_ = nullptr;

TEST_F(SizedExportFiles, MatchesImageMagickForCropAndPad) {
    // 4:3 sources put the pad bars at whole offsets for all three sizes, so ImageMagick's
    // centring (which rounds) and ours (which truncates) agree there; truncation itself is
    // checked in FitGeometry. Every case compares the fitted canvas with the oracle; two of them
    // also go through the written file, which must hold exactly that canvas (PNG compression
    // is most of the time here, so not every case writes one).
    ASSERT_TRUE(fs::exists("/usr/bin/convert")) << "ImageMagick is needed (scripts/setup-deps.sh installs it)";
    struct Case {
        std::string src;
        int W, H;
        const char* fit;
        bool viaFile;
    };
    // Three sizes times two fits for the JPEG; only the 800×800 pad one goes through a file. The
    // PNG adds one pad case and one file-checked crop case.
    std::vector<Case> cases;
    for (auto [W, H] : {std::pair{1080, 1440}, std::pair{800, 800}, std::pair{1920, 1080}})
        for (const char* fit : {"crop", "pad"})
            cases.push_back({*jpeg_, W, H, fit, W == 800 && std::string(fit) == "pad"});
    cases.push_back({*png_, 800, 800, "pad", false});
    cases.push_back({*png_, 1080, 1440, "crop", true});
    // Each source is decoded once and shared by all its cases.
    std::map<std::string, Image> decoded;
    for (const auto& c : cases)
        if (!decoded.count(c.src)) {
            auto img = decodeImageFile(c.src);
            ASSERT_TRUE(img.ok()) << img.err.text();
            decoded[c.src] = std::move(img.value);
        }
    for (const auto& [src, W, H, fit, viaFile] : cases) {
        SCOPED_TRACE(src + " " + fit + " " + std::to_string(W) + "x" + std::to_string(H));
        TempDir out;
        const bool crop = std::string(fit) == "crop";
        Image mine = fitImage(decoded[src], W, H, crop).image;
        ASSERT_EQ(mine.width, W);
        ASSERT_EQ(mine.height, H);
        ASSERT_EQ(mine.channels, 3);
        // The file written by resizeInto must decode, after dropping any alpha, to exactly the
        // bytes fitImage produced.
        if (viaFile) {
            auto s = sized(W, H, fit, "png");
            auto r = resizeInto(src, out.path(), s);
            ASSERT_TRUE(r.ok()) << r.err.text();
            Image written = decodeRGB(out / sizedName(fs::path(src).filename().string(), s));
            ASSERT_EQ(written.width, W);
            ASSERT_EQ(written.height, H);
            EXPECT_TRUE(written.pixels == mine.pixels) << "the file differs from the fitted canvas";
        }

        const std::string geo = std::to_string(W) + "x" + std::to_string(H);
        const std::string oracle = out / "oracle.ppm";
        // ImageMagick's "^" resizes to cover the box, which matches crop. A plain geometry fits
        // inside it, which matches pad. The centred -extent then cuts or pads to exactly W×H on
        // white, and -alpha remove flattens transparency onto that white as our code does.
        const std::string resize = crop ? geo + "^" : geo;
        ASSERT_EQ(run(imageMagick() + " " + src + " -filter Catrom -resize " + resize +
                      " -background white -alpha remove -alpha off -gravity center -extent " + geo + " PPM:" + oracle),
                  0);
        Image want = readPPM(oracle);
        const double db = psnr(mine, want);
        EXPECT_GT(db, 35.0);
        std::printf("  %s %s %dx%d: %.1f dB\n", fs::path(src).filename().c_str(), fit, W, H, db);

        // For pad, every pixel outside the visible window is a bar. Every case here has bars,
        // because no target shares the 4:3 shape of the sources.
        if (!crop) {
            const Image& srcImg = decoded[src];
            auto g = fitGeometry(srcImg.width, srcImg.height, W, H, false);
            // The bars are pure white, and the picture reaches them.
            size_t barPixels = 0, notWhite = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const bool bar = x < g.visX0 || x >= g.visX1 || y < g.visY0 || y >= g.visY1;
                    if (!bar) continue;
                    ++barPixels;
                    const uint8_t* px = &mine.pixels[(size_t(y) * W + x) * 3];
                    notWhite += px[0] != 255 || px[1] != 255 || px[2] != 255;
                }
            EXPECT_GT(barPixels, 0u);
            EXPECT_EQ(notWhite, 0u);
        }
    }
}

// Checks both a low and the default quality.
TEST_F(SizedExportFiles, JpegIsBaselineAtTheQualityAsked) {
    for (int q : {55, 92}) {
        TempDir out;
        auto r = resizeInto(*jpeg_, out.path(), sized(800, 800, "crop", "jpeg", q));
        ASSERT_TRUE(r.ok()) << r.err.text();
        const std::string path = out / "photo_800x800.jpg";
        const std::string bytes = slurp(path);
        // Walk the markers up to the start of scan: a baseline frame (SOF0), no progressive one.
        bool sof0 = false, other = false;
        // Starts after the 2-byte start-of-image marker. Each segment is FF, a marker byte, then a
        // big-endian length that counts itself, so the next segment begins 2 + length further on.
        // The walk stops at start of scan (DA).
        for (size_t i = 2; i + 4 <= bytes.size();) {
            ASSERT_EQ(uint8_t(bytes[i]), 0xFF);
            const uint8_t m = uint8_t(bytes[i + 1]);
            if (m == 0xDA) break;
            if (m == 0xC0) sof0 = true;
            // C1 to CF are the other frame types, except C4, C8 and CC, which are not frames.
            if (m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) other = true;
            i += 2 + (uint8_t(bytes[i + 2]) << 8 | uint8_t(bytes[i + 3]));
        }
        EXPECT_TRUE(sof0);
        EXPECT_FALSE(other);
        // ImageMagick's %Q reports the estimated encoding quality, which must equal the quality
        // asked for.
        FILE* p = ::popen(("identify -format %Q " + path).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[32] = {};
        ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
        ::pclose(p);
        EXPECT_EQ(std::atoi(buf), q);
        Image img = decodeRGB(path);
        EXPECT_EQ(img.width, 800);
        EXPECT_EQ(img.height, 800);
    }
}

// The same spec twice: the second file takes the " (2)" name instead of overwriting the first.
TEST_F(SizedExportFiles, NamesUpscalingAndRefusals) {
    auto s = sized(2000, 1500, "pad", "jpeg");
    auto first = resizeInto(*jpeg_, out_.path(), s);
    auto second = resizeInto(*jpeg_, out_.path(), s);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_TRUE(first.value);  // 1200×900 to 2000×1500 enlarges
    EXPECT_TRUE(fs::exists(out_ / "photo_2000x1500.jpg"));
    EXPECT_TRUE(fs::exists(out_ / "photo_2000x1500 (2).jpg"));

    // A video or any other non-picture fails; so does a picture above 100,000,000 pixels,
    // refused from its header before anything is decoded.
    spit(*dir_ / "clip.mp4", std::string("\0\0\0\x20"
                                         "ftypisom",
                                         12) +
                                 std::string(100, '\0'));
    // A file with only a video container header is not a picture, so the resize fails.
    auto video = resizeInto(*dir_ / "clip.mp4", out_.path(), s);
    EXPECT_FALSE(video.ok());
    const std::string hugePng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                                std::string("\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0", 13) + std::string(4, '\0');
    spit(*dir_ / "huge.png", hugePng);  // 20000×20000, no pixel data at all
    auto huge = resizeInto(*dir_ / "huge.png", out_.path(), s);
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.err.text().find("太大"), std::string::npos) << huge.err.text();
    // A missing source fails too. Afterwards the folder holds only the two good exports, so no
    // failure left a file behind.
    EXPECT_FALSE(resizeInto(*dir_ / "missing.png", out_.path(), s).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace lumora

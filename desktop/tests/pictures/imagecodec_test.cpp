/*
 * Tests the image codec: format detection from leading bytes, round trips that are exact for PNG
 * and lossless WebP and close for JPEG and lossy WebP, and header reading from truncated files.
 * They also cover a pixel-count limit applied from the header before any decoding, robustness
 * against truncation and bit flips, and JPEG decodes reduced to a requested minimum size. All
 * images are synthetic, built by the test fixtures.
 */
#include "pictures/imagecodec.h"

#include <gtest/gtest.h>

#include "tests/fixtures/media.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::jpegBytes;
using testing::meanAbsDiff;
using testing::pngBytes;
using testing::syntheticPhoto;
using testing::webpBytes;

TEST(ImageCodec, FormatComesFromTheBytesNotTheName) {
    const Image img = syntheticPhoto(40, 30);
    struct Case {
        std::string bytes;
        ImageFormat want;
    };
    for (const Case& c : {Case{pngBytes(img), ImageFormat::PNG}, Case{jpegBytes(img), ImageFormat::JPEG},
                          Case{webpBytes(img, false), ImageFormat::WebP}, Case{"GIF89a\x01\x00", ImageFormat::GIF},
                          Case{"BM\x36\x00", ImageFormat::BMP},
                          Case{"\x00\x00\x00\x18"
                               "ftypmp42",
                               ImageFormat::Unknown},
                          Case{"", ImageFormat::Unknown}}) {
        // The expected format's name is printed so a failing case can be told apart from the
        // others.
        EXPECT_EQ(sniffImageFormat(c.bytes), c.want) << imageFormatName(c.want);
    }
    // A PNG saved under a .jpg name is still decoded as the PNG it is.
    testing::TempDir dir;
    testing::spit(dir / "wrong.jpg", pngBytes(img));
    // The .jpg name is ignored. Exact pixel equality shows the PNG decoder ran, since a JPEG
    // decode would be lossy.
    auto decoded = decodeImageFile(dir / "wrong.jpg");
    ASSERT_TRUE(decoded.ok()) << decoded.err.text();
    EXPECT_EQ(decoded.value.pixels, img.pixels);  // lossless, so it went through the PNG decoder
}

TEST(ImageCodec, RoundTripsEveryFormatAndLayout) {
    Image rgba = syntheticPhoto(33, 21, 4);
    // The alpha values come from i*7 truncated to 8 bits, so the alpha channel holds varied values
    // that must survive the round trip.
    for (size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = static_cast<uint8_t>(i * 7);
    const Image rgb = syntheticPhoto(33, 21, 3);

    auto png4 = decodeImage(pngBytes(rgba));
    ASSERT_TRUE(png4.ok());
    EXPECT_EQ(png4.value.channels, 4);
    EXPECT_EQ(png4.value.pixels, rgba.pixels);

    auto png3 = decodeImage(pngBytes(rgb));
    ASSERT_TRUE(png3.ok());
    EXPECT_EQ(png3.value.channels, 3);
    EXPECT_EQ(png3.value.pixels, rgb.pixels);

    // With true the WebP must round trip exactly. With false it only has to come within a mean
    // difference of 6, as JPEG does below.
    auto webp4 = decodeImage(webpBytes(rgba, true));
    ASSERT_TRUE(webp4.ok());
    EXPECT_EQ(webp4.value.channels, 4);
    EXPECT_EQ(webp4.value.pixels, rgba.pixels);

    auto webp3 = decodeImage(webpBytes(rgb, false));
    ASSERT_TRUE(webp3.ok());
    EXPECT_EQ(webp3.value.channels, 3);
    EXPECT_LT(meanAbsDiff(webp3.value, rgb), 6.0);

    auto jpg = decodeImage(jpegBytes(rgb, 95));
    ASSERT_TRUE(jpg.ok());
    EXPECT_EQ(jpg.value.channels, 3);
    EXPECT_EQ(jpg.value.width, 33);
    EXPECT_EQ(jpg.value.height, 21);
    EXPECT_LT(meanAbsDiff(jpg.value, rgb), 6.0);
}

TEST(ImageCodec, JpegEncoderWritesBaselineAndIgnoresAlpha) {
    Image rgba = testing::solid(64, 48, 4, 10, 200, 30, 0);  // alpha is ignored, not blended
    auto bytes = encodeJPEG(rgba, 85);
    ASSERT_TRUE(bytes.ok());
    const std::string& b = bytes.value;
    // FF C2 marks a progressive frame, and it must not appear.
    EXPECT_NE(b.find("\xFF\xC0"), std::string::npos) << "baseline frame header";
    EXPECT_EQ(b.find("\xFF\xC2"), std::string::npos) << "no progressive frame";
    auto back = decodeImage(b);
    ASSERT_TRUE(back.ok());
    // The first pixel keeps its colour within 3 levels even though alpha is 0; blending against
    // black would have darkened it.
    EXPECT_NEAR(back.value.pixels[0], 10, 3);
    EXPECT_NEAR(back.value.pixels[1], 200, 3);
    EXPECT_NEAR(back.value.pixels[2], 30, 3);
}

TEST(ImageCodec, HeaderIsReadWithoutThePixels) {
    const Image img = syntheticPhoto(120, 80);
    // A JPEG whose frame header sits behind a large application segment.
    std::string jpg = jpegBytes(img);
    // The APP1 segment is the marker FF E1 followed by a big-endian length of 60002, which counts
    // the two length bytes plus the 60000-byte payload. It is inserted at offset 2, right after
    // the start-of-image marker.
    std::string app(2 + 2 + 60000, 'x');
    app[0] = '\xFF';
    app[1] = '\xE1';
    app[2] = static_cast<char>((60002 >> 8) & 0xFF);
    app[3] = static_cast<char>(60002 & 0xFF);
    jpg.insert(2, app);
    const std::string png = pngBytes(img), webp = webpBytes(img, false);
    // Only the start of each file: the pixels are cut off.
    for (const std::string& head : {png.substr(0, 33), jpg.substr(0, jpg.find("\xFF\xC0") + 12), webp.substr(0, 40)}) {
        auto h = readImageHeader(head);
        ASSERT_TRUE(h.ok()) << h.err.text();
        EXPECT_EQ(h.value.width, 120);
        EXPECT_EQ(h.value.height, 80);
    }
    EXPECT_FALSE(readImageHeader("GIF89a\x10\x00\x10\x00").ok());
    EXPECT_FALSE(readImageHeader("plain text").ok());
}

// A copy of `bytes` with the first frame header claiming another size.
std::string jpegClaiming(std::string bytes, int w, int h) {
    // In the frame header, height and width are big-endian 16-bit values at offsets 5 to 8 from
    // the marker.
    size_t sof = bytes.find("\xFF\xC0");
    bytes[sof + 5] = static_cast<char>(h >> 8);
    bytes[sof + 6] = static_cast<char>(h & 0xFF);
    bytes[sof + 7] = static_cast<char>(w >> 8);
    bytes[sof + 8] = static_cast<char>(w & 0xFF);
    return bytes;
}

std::string webpClaiming(std::string bytes, uint32_t w, uint32_t h) {
    // Lossless bitstream header: 0x2f, then width-1 and height-1 in 14 bits each.
    size_t at = bytes.find("VP8L") + 8;
    // For 12000 the width field holds 11999. Bit 28 is also set, and the four bytes are written
    // little-endian after the signature byte, where at points.
    uint32_t bits = ((w - 1) & 0x3FFF) | (((h - 1) & 0x3FFF) << 14) | (1u << 28);
    bytes[at + 1] = static_cast<char>(bits & 0xFF);
    bytes[at + 2] = static_cast<char>((bits >> 8) & 0xFF);
    bytes[at + 3] = static_cast<char>((bits >> 16) & 0xFF);
    bytes[at + 4] = static_cast<char>((bits >> 24) & 0xFF);
    return bytes;
}

TEST(ImageCodec, RefusesPicturesAboveTheLimitBeforeAllocating) {
    const Image small = syntheticPhoto(16, 16, 4);
    // 12000 x 9000 = 108,000,000 pixels; the files hold almost nothing, so a decoder that
    // allocated first would need 432 MB for nothing.
    std::string png = testing::pngClaiming(pngBytes(small), 12000, 9000);
    std::string jpg = jpegClaiming(jpegBytes(syntheticPhoto(16, 16)), 12000, 9000);
    std::string webp = webpClaiming(webpBytes(small, true), 12000, 9000);
    // The header reader still reports the claimed size. Only the decode refuses it, with the
    // too-large message.
    for (const std::string& bytes : {png, jpg, webp}) {
        auto h = readImageHeader(bytes);
        ASSERT_TRUE(h.ok()) << h.err.text();
        EXPECT_EQ(h.value.width, 12000);
        auto d = decodeImage(bytes);
        ASSERT_FALSE(d.ok());
        EXPECT_NE(d.err.text().find("太大"), std::string::npos) << d.err.text();
    }
    // The limit is the caller's: a real 100 x 100 picture is refused under a 9,999 pixel limit.
    DecodeOptions tight;
    // The limit is inclusive: 100*100 = 10000 passes at maxPixels 10000 and fails at 9999.
    tight.maxPixels = 9999;
    const Image img = syntheticPhoto(100, 100);
    for (const std::string& bytes : {pngBytes(img), jpegBytes(img), webpBytes(img, false)})
        EXPECT_FALSE(decodeImage(bytes, tight).ok());
    tight.maxPixels = 10000;
    for (const std::string& bytes : {pngBytes(img), jpegBytes(img), webpBytes(img, false)})
        EXPECT_TRUE(decodeImage(bytes, tight).ok());
}

TEST(ImageCodec, DamagedFilesAreErrorsNeverCrashes) {
    const Image img = syntheticPhoto(64, 48, 4);
    Image opaque = syntheticPhoto(64, 48, 3);
    int errors = 0;
    for (const std::string& good : {pngBytes(img), jpegBytes(opaque), webpBytes(img, true), webpBytes(opaque, false)}) {
        // Every truncation point in the first part of the file, and bit flips all over.
        for (size_t cut = 0; cut < good.size(); cut += std::max<size_t>(1, good.size() / 97)) {
            auto r = decodeImage(good.substr(0, cut));
            errors += !r.ok();
            if (r.ok()) {
                // When a truncated file still decodes, the pixel buffer must match stride*height.
                EXPECT_EQ(r.value.pixels.size(), r.value.stride() * r.value.height);
            }
        }
        uint32_t s = 1;
        for (int trial = 0; trial < 200; ++trial) {
            std::string bad = good;
            for (int k = 0; k < 4; ++k) {
                // A linear congruential generator with a fixed seed makes the flips repeat exactly
                // from run to run. Positions start at 2, so the first two bytes of each file are
                // never changed.
                s = s * 1103515245u + 12345u;
                size_t at = 2 + (s >> 8) % (bad.size() - 2);
                bad[at] = static_cast<char>(bad[at] ^ (1 << ((s >> 4) & 7)));
            }
            auto r = decodeImage(bad);
            if (r.ok()) {
                EXPECT_EQ(r.value.pixels.size(), r.value.stride() * r.value.height);
            }
        }
    }
    // Across the four formats, more than 100 of the truncated decodes must report an error.
    EXPECT_GT(errors, 100);  // truncated files are reported, not decoded into garbage silently
    // A bare signature with nothing after it must be refused.
    EXPECT_FALSE(decodeImage("\x89PNG\r\n\x1a\n").ok());
    EXPECT_FALSE(decodeImage("\xFF\xD8\xFF").ok());
    EXPECT_FALSE(decodeImage("RIFF\x10\x00\x00\x00WEBPVP8 ").ok());
}

TEST(ImageCodec, ReducedJpegDecodeKeepsTheRequestedMinimum) {
    const std::string jpg = jpegBytes(syntheticPhoto(400, 300));
    struct Case {
        int minW, minH, wantW, wantH;
    };
    // Worked cases for a 400x300 JPEG: a minimum of 160x120 gives half size, 200x150. A minimum of
    // 50x10 gives an eighth, 50x38, with 37.5 rounded up. A minimum of 201x10 rules out half size
    // (200 < 201) and gives 5/8, 250x188. A minimum above the picture gives the full size, never
    // an enlargement.
    for (const Case& c : {Case{0, 0, 400, 300}, Case{160, 120, 200, 150}, Case{50, 10, 50, 38}, Case{201, 10, 250, 188},
                          Case{1000, 1000, 400, 300}}) {
        DecodeOptions o;
        o.minWidth = c.minW;
        o.minHeight = c.minH;
        auto d = decodeImage(jpg, o);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.value.width, c.wantW) << c.minW << "x" << c.minH;
        EXPECT_EQ(d.value.height, c.wantH) << c.minW << "x" << c.minH;
    }
}

}  // namespace
}  // namespace lumora

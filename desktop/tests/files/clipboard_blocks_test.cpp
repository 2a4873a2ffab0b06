// The two clipboard blocks, byte for byte.
#include <gtest/gtest.h>

#include "files/clipboard_blocks.h"
#include "pictures/imagecodec.h"

namespace lumora {
namespace {

std::string hex(std::string_view b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Image rgba(int w, int h, std::vector<uint8_t> px) { return Image{w, h, 4, std::move(px)}; }

// The 124-byte header written out by hand for a w×h picture (little-endian fields).
std::string expectedHeaderHex(const char* w, const char* h, const char* size) {
    return std::string("7C000000") + w + h + "0100" + "2000" + "03000000" + size +
           "00000000"
           "00000000"
           "00000000"
           "00000000" +  // pels per metre, colours used/important
           "0000FF00"
           "00FF0000"
           "FF000000"
           "000000FF" +  // red, green, blue, alpha masks
           "42475273" +
           std::string(64 * 2, '0');  // "BGRs", endpoints, gamma, intent, profile, reserved
}

TEST(ClipboardBlocks, TransparentAndRedPixelsThroughPNG) {
    // Left pixel fully transparent (with a colour that must not leak), right pixel opaque red.
    auto png = encodePNG(rgba(2, 1, {10, 200, 30, 0, 255, 0, 0, 255}));
    ASSERT_TRUE(png.ok());
    auto img = decodeImage(png.value);
    ASSERT_TRUE(img.ok()) << img.err.text();
    auto block = dibV5FromImage(img.value);
    ASSERT_TRUE(block.ok()) << block.err.text();
    ASSERT_EQ(block.value.size(), 132u);
    EXPECT_EQ(hex(block.value), expectedHeaderHex("02000000", "01000000", "08000000") +
                                    "FFFFFFFF"
                                    "0000FFFF");
}

TEST(ClipboardBlocks, RowsBottomUpAlphaOverWhiteAndRGB) {
    // 1×2: top blue, bottom half-transparent black. The bottom row is stored first.
    auto block = dibV5FromImage(rgba(1, 2, {0, 0, 255, 255, 0, 0, 0, 128}));
    ASSERT_TRUE(block.ok());
    ASSERT_EQ(block.value.size(), 124u + 8u);
    // black at alpha 128 over white: 255 * 127 / 255 = 127 (0x7F) in every colour.
    EXPECT_EQ(hex(block.value.substr(124)),
              "7F7F7FFF"
              "FF0000FF");
    EXPECT_EQ(hex(block.value.substr(4, 8)), "0100000002000000");

    // An RGB picture (a JPEG decodes to RGB) keeps its colours; alpha is 255.
    auto rgb = dibV5FromImage(Image{2, 1, 3, {1, 2, 3, 250, 251, 252}});
    ASSERT_TRUE(rgb.ok());
    EXPECT_EQ(hex(rgb.value.substr(124)),
              "030201FF"
              "FCFBFAFF");
}

TEST(ClipboardBlocks, SizeLimits) {
    struct Case {
        int w, h;
        const char* error;
    } cases[] = {
        {0, 5, "这张图是空的"},
        {5, 0, "这张图是空的"},
        {-1, 5, "这张图是空的"},
        {12288, 10241, "这张图太大了，复制不了"},  // 125,841,408 pixels: one row over the limit
    };
    for (const auto& c : cases) {
        Image img{c.w, c.h, 4, {}};  // never allocated: the limits are checked before the pixels
        auto block = dibV5FromImage(img);
        ASSERT_FALSE(block.ok()) << c.w << "x" << c.h;
        EXPECT_EQ(block.err.text(), c.error);
    }
}

TEST(ClipboardBlocks, DropListForAPath) {
    auto block = hdropFromPath("C:\\a.mp4");
    ASSERT_TRUE(block.ok());
    ASSERT_EQ(block.value.size(), 40u);  // 20 + 2 × 9 + 2
    EXPECT_EQ(hex(block.value),
              "14000000"
              "00000000"
              "00000000"
              "00000000"
              "01000000"
              "43003A005C0061002E006D00700034000000"
              "0000");

    // A Chinese name and a character outside the BMP (a surrogate pair) in UTF-16LE.
    auto wide = hdropFromPath("/图/😀");
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(hex(wide.value.substr(20)),
              "2F00FE562F003DD800DE0000"
              "0000");
    auto back = pathFromHdrop(wide.value);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, "/图/😀");

    for (std::string bad : {std::string("/a\0b", 4), std::string("/a\xff.mp4"), std::string("/a\xc0\xaf"),
                            std::string("/\xed\xa0\x80")}) {
        auto r = hdropFromPath(bad);
        ASSERT_FALSE(r.ok()) << hex(bad);
        EXPECT_EQ(r.err.text(), "路径里有处理不了的字符");
    }
}

TEST(ClipboardBlocks, BitmapBlockReadsBackAsThePicture) {
    Image src = rgba(3, 2, {255, 0, 0, 255, 0,   255, 0,   255, 0, 0, 255, 255,  //
                            9,   9, 9, 0,   100, 150, 200, 255, 0, 0, 0,   255});
    auto block = dibV5FromImage(src);
    ASSERT_TRUE(block.ok());
    auto img = imageFromDibV5(block.value);
    ASSERT_TRUE(img.ok());
    EXPECT_EQ(img.value.width, 3);
    EXPECT_EQ(img.value.height, 2);
    EXPECT_EQ(img.value.pixels, (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255,  //
                                                      255, 255, 255, 100, 150, 200, 0, 0, 0}));
    EXPECT_FALSE(imageFromDibV5(block.value.substr(0, 130)).ok());  // truncated pixels
}

}  // namespace
}  // namespace lumora

// Reference images: the checks before upload, the bytes that go up (shrunk, re-encoded or
// unchanged), and when a recorded signed URL may be sent instead of the file.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pictures/imagecodec.h"
#include "pictures/imagescale.h"
#include "gateway/refcheck.h"
#include "gateway/refupload.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;

constexpr int64_t MiB = 1 << 20;

// A PNG of a smooth gradient; `holes` makes every 7th pixel fully transparent. Written with the
// fastest compression: the program's own encoder takes seconds for the large ones.
std::string gradientPNG(int w, int h, bool holes = false) {
    const int channels = holes ? 4 : 3;
    std::vector<uint8_t> row(static_cast<size_t>(w) * channels);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 8, holes ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &row[static_cast<size_t>(x) * channels];
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = 128;
            if (holes) p[3] = (x + y) % 7 == 0 ? 0 : 255;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Random pixels compress badly: a big file of a modest size.
std::string noiseJPEG(int w, int h, int quality) {
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.pixels.resize(img.stride() * h);
    uint32_t s = 12345;
    for (auto& b : img.pixels) {
        s = s * 1103515245 + 12345;
        b = static_cast<uint8_t>(s >> 16);
    }
    return encodeJPEG(img, quality).value;
}

// Only the signature and the IHDR chunk: enough for the header, nothing to decode.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
    std::string s = "\x89PNG\r\n\x1a\n";
    s += std::string("\0\0\0\x0d", 4) + "IHDR";
    for (uint32_t v : {w, h}) s += {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    s += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
    return s;
}

// A file of exactly `size` bytes beginning with `head` (sparse).
void sized(const std::string& path, const std::string& head, int64_t size) {
    spit(path, head);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

std::string bmpHeader() {
    std::string s = "BM";
    s += std::string(12, '\0');
    s += std::string("\x28\0\0\0", 4);  // BITMAPINFOHEADER
    s += std::string(40, '\0');
    return s;
}

TEST(ReferenceCheck, Problems) {
    TempDir dir;
    const std::string png = gradientPNG(4, 4);
    sized(dir / "max.png", png, 64 * MiB);
    sized(dir / "over.png", png, 64 * MiB + 1);
    sized(dir / "big.gif", "GIF89a", 25 * MiB);
    sized(dir / "ok.gif", "GIF89a", 15 * MiB);
    sized(dir / "broken.png", "\x89PNG\r\n\x1a\n", 21 * MiB);  // header unreadable: the GIF rule
    spit(dir / "huge.png", pngHeaderOnly(12000, 9000));
    spit(dir / "square.png", pngHeaderOnly(10000, 10000));
    spit(dir / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
    spit(dir / "notes.txt", "BMW and other cars");
    spit(dir / "pic.bmp", bmpHeader());
    fs::create_directories(dir / "folder.png");
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);

    struct Case {
        std::string name, want;
    } cases[] = {
        {"max.png", ""},
        {"over.png", "参考图「over.png」有 64.0MB，超过 64MB 上限，请先压缩或换一张"},
        {"big.gif", "参考图「big.gif」有 25.0MB，这种格式超过 20MB 传不上去，请转成 JPG/PNG 或压缩后再用"},
        {"ok.gif", ""},
        {"broken.png", "参考图「broken.png」有 21.0MB，这种格式超过 20MB 传不上去，请转成 JPG/PNG 或压缩后再用"},
        {"huge.png", "参考图「huge.png」尺寸 12000×9000 太大，请先缩小后再用"},
        {"square.png", ""},
        {"id_ed25519", referenceNotImageText(dir / "id_ed25519")},
        {"notes.txt", referenceNotImageText(dir / "notes.txt")},
        {"pic.bmp", ""},
        {"missing.png", "参考图「missing.png」读不到了，请重新选择"},
        {"folder.png", "参考图「folder.png」读不到了，请重新选择"},
        {"pipe.png", "参考图「pipe.png」读不到了，请重新选择"},
    };
    for (const auto& c : cases) EXPECT_EQ(referenceProblem(dir / c.name), c.want) << c.name;
    EXPECT_EQ(referenceNotImageText("/x/id_ed25519").rfind("参考图「id_ed25519」", 0), 0u);

    // The first reference with a problem decides.
    Error e = checkReferences({dir / "max.png", dir / "huge.png", dir / "missing.png"});
    EXPECT_EQ(e.text(), "参考图「huge.png」尺寸 12000×9000 太大，请先缩小后再用");
    EXPECT_FALSE(checkReferences({dir / "square.png", dir / "ok.gif"}));
}

TEST(ReferenceUpload, LargePicturesAreShrunkToTheLongEdge) {
    TempDir dir;
    spit(dir / "wide.png", gradientPNG(2100, 1000));
    spit(dir / "photo.jpeg", noiseJPEG(4000, 3000, 80));  // decoded at a reduced scale first
    spit(dir / "tall.v1.png", gradientPNG(3000, 4000, true));

    struct Case {
        std::string name, wantName;
        ImageFormat wantFormat;
        int w, h;
    } cases[] = {
        {"wide.png", "wide.jpg", ImageFormat::JPEG, 2048, 975},
        {"photo.jpeg", "photo.jpg", ImageFormat::JPEG, 2048, 1536},
        {"tall.v1.png", "tall.v1.png", ImageFormat::PNG, 1536, 2048},
    };
    for (const auto& c : cases) {
        auto r = loadReference(dir / c.name);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.text();
        EXPECT_EQ(r.value.fileName, c.wantName);
        auto img = decodeImage(r.value.bytes);
        ASSERT_TRUE(img.ok()) << c.name;
        EXPECT_EQ(readImageHeader(r.value.bytes).value.format, c.wantFormat) << c.name;
        EXPECT_EQ(img.value.width, c.w) << c.name;
        EXPECT_EQ(img.value.height, c.h) << c.name;
        // Transparency survives the shrinking.
        EXPECT_EQ(img.value.opaque(), c.wantFormat == ImageFormat::JPEG) << c.name;
    }
}

TEST(ReferenceUpload, SmallOnesGoUpUnlessReencodingSaves) {
    TempDir dir;
    const std::string heavy = noiseJPEG(1500, 1500, 100);
    ASSERT_GT(heavy.size(), static_cast<size_t>(3 * MiB));
    spit(dir / "heavy.jpeg", heavy);
    const std::string light = gradientPNG(1500, 1500);
    ASSERT_LT(light.size(), static_cast<size_t>(3 * MiB));
    spit(dir / "light.png", light);
    // A PNG header of a large picture over garbage: decoding fails, the file goes up unchanged.
    std::string corrupt = pngHeaderOnly(4000, 3000) + std::string(4 * MiB, '\x55');
    spit(dir / "corrupt.png", corrupt);
    sized(dir / "anim.gif", "GIF89a", 15 * MiB);

    auto h = loadReference(dir / "heavy.jpeg");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value.fileName, "heavy.jpg");
    EXPECT_LT(h.value.bytes.size(), heavy.size());
    auto hh = readImageHeader(h.value.bytes);
    EXPECT_EQ(hh.value.width, 1500);

    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"light.png", light},
                                      {"corrupt.png", corrupt},
                                      {"anim.gif", slurp(dir / "anim.gif")}}) {
        auto r = loadReference(dir / name);
        ASSERT_TRUE(r.ok()) << name << ": " << r.err.text();
        EXPECT_EQ(r.value.fileName, name);
        EXPECT_TRUE(r.value.bytes == bytes) << name;
    }

    spit(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
    auto key = loadReference(dir / "key.pem");
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.err.text().rfind("参考图「key.pem」", 0), 0u);
    auto gone = loadReference(dir / "gone.png");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.err.text(), "打不开参考图 gone.png");
}

TEST(ReferenceUpload, FileParts) {
    TempDir dir;
    spit(dir / "a.png", gradientPNG(8, 8));
    spit(dir / "b.gif", "GIF89a....");
    MultipartForm form("BOUNDARY");
    ASSERT_FALSE(writeReferenceFiles(form, "image[]", {dir / "a.png", dir / "b.gif"}));
    const std::string body = form.body();
    const auto a = body.find("name=\"image[]\"; filename=\"a.png\"");
    const auto b = body.find("name=\"image[]\"; filename=\"b.gif\"");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_NE(body.find("Content-Type: application/octet-stream\r\n\r\nGIF89a...."), std::string::npos);

    MultipartForm failing("B");
    Error e = writeReferenceFiles(failing, "image[]", {dir / "a.png", dir / "nope.png"});
    EXPECT_EQ(e.text(), "打不开参考图 nope.png");
}

TEST(ReferenceUpload, FitEdge) {
    struct Case {
        int w, h, ww, wh;
    } cases[] = {{400, 300, 64, 48}, {300, 400, 48, 64}, {500, 1, 64, 1}, {1, 500, 1, 64}, {2, 2, 64, 64}};
    for (const auto& c : cases) {
        Image img;
        img.width = c.w;
        img.height = c.h;
        img.channels = 4;
        img.pixels.assign(img.stride() * c.h, 200);
        Image out = fitEdge(img, 64);
        EXPECT_EQ(out.width, c.ww);
        EXPECT_EQ(out.height, c.wh);
        EXPECT_EQ(out.pixels.size(), out.stride() * out.height);
    }
}

TEST(ReferenceURL, WhenARecordedURLIsSentInstead) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const std::string in10 = std::to_string(1'700'000'000 + 600);
    const std::string in4 = std::to_string(1'700'000'000 + 240);
    const std::string in5 = std::to_string(1'700'000'000 + 300);
    struct Case {
        std::string recorded, base, want;
    } cases[] = {
        {" https://s.example/files/a.png?exp=" + in10 + "&sig=abc ", "",
         "https://s.example/files/a.png?exp=" + in10 + "&sig=abc"},
        {"https://s.example/files/a.png?exp=" + in4 + "&sig=abc", "", ""},
        {"https://s.example/files/a.png?exp=" + in5 + "&sig=abc", "",
         "https://s.example/files/a.png?exp=" + in5 + "&sig=abc"},
        {"https://s.example/files/a.png?sig=abc", "", "https://s.example/files/a.png?sig=abc"},
        {"https://s.example/files/a.png?exp=soon&sig=abc", "", "https://s.example/files/a.png?exp=soon&sig=abc"},
        {"https://s.example/files/a.png?exp=" + in10, "", ""},
        {"https://s.example/files/a.png?sig=&exp=" + in10, "", ""},
        {"/media/a.png?sig=abc", " https://gw.example/ ", "https://gw.example/media/a.png?sig=abc"},
        {"/media/a.png?sig=abc", "", ""},
        {"ftp://s.example/a.png?sig=abc", "", ""},
        {"file:///etc/passwd?sig=abc", "", ""},
        {"", "https://gw.example", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(referenceURL(c.recorded, c.base, now), c.want) << c.recorded;
}

}  // namespace
}  // namespace lumora

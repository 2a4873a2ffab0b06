// The recipe written into result files and read back: per format, the pixels (or frames) are
// the same with and without it, Debian's exiftool and ffprobe see the prompt, ffmpeg decodes
// the file without a complaint, the metadata the file came with is still there, and the one
// reader returns the record that was written.
#include <zlib.h>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "platform/childproc.h"
#include "recipe/embed.h"
#include "recipe/filesource.h"
#include "recipe/mp4.h"
#include "recipe/readrecipe.h"
#include "recipe/recipe.h"
#include "recipe/xmp.h"
#include "tests/fixtures/media.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::TempDir;

Recipe sampleRecipe() {
    Recipe r;
    r.kind = "image";
    r.model = "gpt-image-1";
    r.modelUsed = "flux-kontext";
    // A prompt that XML and JSON both have to escape, plus a newline. A writer that escapes
    // wrongly, or a reader that unescapes wrongly, breaks the equality checks further down.
    r.prompt = "一只橘猫坐在窗台上, \"quoted\" <b>&amp; 阳光</b>\n第二行";
    r.revisedPrompt = "An orange cat on a sunny window sill";
    r.ratio = "3:2";
    r.resolution = "2K";
    r.transparent = true;
    r.refs = {{std::string(64, 'a'), "参考 1.png", 12345}, {std::string(64, 'b'), "b.jpg", 7}};
    r.templateName = "电商主图";
    r.group = "白底图";
    r.label = "正面";
    r.taskId = "task_0123";
    r.time = "2026-03-02T15:30:12Z";
    r.version = "1.4.2";
    return r;
}

// The three XMP fields a writer takes: the prompt as the description, a creator tool of "Lumora "
// plus the version, and the whole recipe as JSON. With version "1.4.2" the creator tool is "Lumora
// 1.4.2", which the picture test expects exiftool to report.
XmpFields fieldsOf(const Recipe& r) { return {r.prompt, "Lumora " + r.version, recipeToJSON(r)}; }

// Runs a child process with default options, under a lifetime made for this call alone. The result
// carries the success flag and the captured output that the helpers below inspect.
ChildResult run(const std::vector<std::string>& argv) {
    auto life = Lifetime::make();
    ChildOptions opts;
    return runChild(argv, opts, *life);
}

// exiftool's view of a file: every tag by its group-qualified name.
json exiftool(const std::string& path) {
    // -j asks for JSON, -G1 prefixes each tag with its group (for example "XMP-dc:Description"),
    // and the utf8 charset keeps the non-ASCII prompt intact for the comparisons.
    auto r = run({"/usr/bin/exiftool", "-j", "-G1", "-struct", "-charset", "utf8", path});
    EXPECT_TRUE(r.succeeded()) << r.output;
    auto parsed = parseJSON(r.output);
    EXPECT_TRUE(parsed.ok()) << r.output;
    // exiftool -j prints an array with one object per file, and this takes the first one. On any
    // failure it returns an empty object, so callers' tags.value(...) lookups fall back to their
    // defaults instead of throwing.
    return parsed.ok() && parsed.value.is_array() && !parsed.value.empty() ? parsed.value[0] : json::object();
}

// Looks only at values, never at tag names. The MP4 test uses it because it does not pin down
// which group the comment appears under.
bool anyTagEquals(const json& tags, const std::string& want) {
    for (const auto& [key, value] : tags.items())
        if (value.is_string() && value.get<std::string>() == want) return true;
    return false;
}

// Decodes every stream into the null muxer with only errors logged. A decode problem prints a
// line, so success together with empty output means ffmpeg had nothing to complain about.
void expectFfmpegClean(const std::string& path) {
    auto r = run({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"});
    EXPECT_TRUE(r.succeeded()) << r.output;
    EXPECT_EQ(r.output, "") << path;
}

// ---- The record ------------------------------------------------------------------------------------

TEST(Recipe, JSONRoundTripsEveryField) {
    Recipe r = sampleRecipe();
    // Switches to a video record and fills the video-only members, so the round trip covers every
    // field and not only the image ones.
    r.kind = "video";
    r.duration = "10";
    r.shot = "第 3 镜";
    // The first shot nests a complete recipe as a JSON string and the second nests an empty one.
    // The durations differ (2.5 and 4) so that fractional and whole numbers both survive.
    r.shots = {{std::string(64, 'c'), 2.5, recipeToJSON(sampleRecipe())}, {std::string(64, 'd'), 4, ""}};
    r.musicSha256 = std::string(64, 'e');
    const std::string text = recipeToJSON(r);
    // rfind with a start position of 0 is a prefix test: the text must begin with the version key
    // followed by its value 1.
    EXPECT_EQ(text.rfind("{\"lumora.recipe\":1,", 0), 0u) << text;
    auto back = recipeFromJSON(text);
    ASSERT_TRUE(back.ok()) << back.err.text();
    // The nested recipe comes back as the same record, though its key order may differ.
    ASSERT_EQ(back.value.shots.size(), 2u);
    EXPECT_EQ(recipeFromJSON(back.value.shots[0].recipe).value, sampleRecipe());
    // Once the nested record has been compared by value, its original text is copied back, so the
    // full == that follows checks only the other members.
    back.value.shots[0].recipe = r.shots[0].recipe;
    EXPECT_EQ(back.value, r);
}

TEST(Recipe, ReadingIsStrictButIgnoresUnknownMembers) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The prompt alone is kMaxRecipeBytes long, so the whole text goes past the bound by the
    // length of the wrapping JSON, and it must be refused.
    const std::string big = "{\"lumora.recipe\":1,\"prompt\":\"" + std::string(kMaxRecipeBytes, 'x') + "\"}";
    // Taken together, the cases show the following. Unknown members, even nested ones, are
    // skipped. The version key is matched without regard to case and may be above 1. Text with no
    // version, a version given as a string, or a version of 0 is refused. A known member with the
    // wrong JSON type is refused. A non-object top level, truncated text and over-long text are
    // all refused.
    for (const Case& c : {
             Case{R"({"lumora.recipe":1,"prompt":"p","futureField":{"a":[1]}})", true},
             Case{R"({"LUMORA.RECIPE":2,"prompt":"p"})", true},  // a later version still reads
             Case{R"({"prompt":"p"})", false},                   // no version: someone else's JSON
             Case{R"({"lumora.recipe":"1","prompt":"p"})", false},
             Case{R"({"lumora.recipe":0})", false},
             Case{R"({"lumora.recipe":1,"prompt":5})", false},
             Case{R"({"lumora.recipe":1,"transparent":"yes"})", false},
             Case{R"({"lumora.recipe":1,"refs":{"sha256":"a"}})", false},
             Case{R"({"lumora.recipe":1,"refs":[{"size":"12"}]})", false},
             Case{R"({"lumora.recipe":1,"shots":[{"recipe":"text"}]})", false},
             Case{R"([1,2])", false},
             Case{R"({"lumora.recipe":1,"prompt":"p")", false},
             Case{big, false},
         }) {
        auto r = recipeFromJSON(c.text);
        // Only the first 80 characters go into the failure message, so the oversized case cannot
        // flood the log.
        EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 80) << " " << r.err.text();
    }
    // A reference never brings a path with it.
    auto r =
        recipeFromJSON(R"({"lumora.recipe":1,"refs":[{"sha256":"x","name":"/home/someone/秘密/a.png","size":3}]})");
    ASSERT_TRUE(r.ok());
    // Only the last path component survives, so "/home/someone/…/a.png" is read back as "a.png".
    EXPECT_EQ(r.value.refs[0].name, "a.png");
}

TEST(Recipe, XmlEscapingRoundTrips) {
    // Covers all five XML special characters, a non-ASCII character, and CR and LF, none of which
    // may be lost in the round trip.
    const std::string s = "a<b>&c \"d\" '中' \r\n";
    EXPECT_EQ(xmlUnescape(xmlEscape(s)), s);
    // Hex and decimal character references and the &apos; entity all decode.
    EXPECT_EQ(xmlUnescape("&#x4E2D;&#25991;&apos;"), "中文'");
    // Each of these is refused: an unknown entity, a surrogate code point, code point zero, a
    // reference with no closing semicolon, and a value above U+10FFFF.
    for (const char* bad : {"&bogus;", "&#xD800;", "&#0;", "&amp", "&#x110000;"}) EXPECT_FALSE(xmlUnescape(bad)) << bad;
}

// ---- Pictures --------------------------------------------------------------------------------------

// A JPEG's own EXIF segment with an ImageDescription, put after SOI.
std::string withExif(const std::string& jpeg, const std::string& description) {
    // A little-endian TIFF header whose first IFD starts right after it, at offset 8.
    std::string tiff("II*\0\x08\0\0\0", 8);
    // Low byte first, to match the byte order the header declares; u32 builds on it as two halves.
    auto u16 = [&](uint32_t v) { tiff += char(v & 0xFF), tiff += char(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    // IFD0 holds a single entry.
    u16(1);
    // Tag 0x010E with type 2 and a count of the text length plus its NUL. The value offset is 8 +
    // 2 + 12 + 4 = 26: the header, the entry count, one 12-byte entry and the 4-byte next-IFD
    // link. That puts the string directly after the IFD.
    u16(0x010E), u16(2), u32(static_cast<uint32_t>(description.size() + 1)), u32(8 + 2 + 12 + 4);
    // A next-IFD offset of zero ends the IFD chain.
    u32(0);
    tiff += description;
    tiff += '\0';
    std::string seg = "Exif";
    // An APP1 EXIF payload is "Exif" followed by two NUL bytes, then the TIFF data.
    seg += std::string("\0\0", 2) + tiff;
    // Keeps the two-byte SOI marker, so the new segment becomes the first one after it.
    std::string out = jpeg.substr(0, 2);
    out += "\xFF\xE1";
    // The segment length is big-endian and counts its own two bytes but not the marker. For
    // "gateway says hi" the TIFF data is 8 + 2 + 12 + 4 + 16 = 42 bytes, the payload 48, and the
    // written length 50.
    out += char((seg.size() + 2) >> 8), out += char((seg.size() + 2) & 0xFF);
    out += seg + jpeg.substr(2);
    return out;
}

// A PNG with a text chunk and an XMP packet of its own (as a service marking AI content would).
std::string pngWithOwnMetadata(const std::string& png) {
    // Builds a PNG chunk: a big-endian length, the type, the data and a CRC.
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        const uint32_t n = static_cast<uint32_t>(data.size());
        out += char(n >> 24), out += char(n >> 16), out += char(n >> 8), out += char(n);
        out += type + data;
        uLong crc = crc32(0L, Z_NULL, 0);
        // The CRC covers the type and the data (4 + n bytes starting after the length field) but
        // not the length itself. The reader test further down skips this step because its reader
        // does not check CRCs.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + 4), static_cast<uInt>(4 + n));
        out += char(crc >> 24), out += char(crc >> 16), out += char(crc >> 8), out += char(crc);
        return out;
    };
    const std::string xmp =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\">"
        "<Iptc4xmpExt:DigitalSourceType>http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"
        "</Iptc4xmpExt:DigitalSourceType></rdf:Description></rdf:RDF></x:xmpmeta>";
    // The 8-byte PNG signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4 CRC). The
    // new chunks are inserted right after IHDR.
    const size_t afterIHDR = 8 + 25;
    // Explicit lengths are needed because of the embedded NULs. The tEXt data is 8 keyword bytes,
    // a NUL and 16 text bytes, 25 in all. The iTXt header is the 17-byte keyword followed by 5
    // bytes: the keyword's NUL, an uncompressed flag, the compression method, and an empty
    // language tag and translated keyword, each ended by a NUL.
    return png.substr(0, afterIHDR) + chunk("tEXt", std::string("Software\0gateway-render 2", 25)) +
           chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp) + png.substr(afterIHDR);
}

struct PictureCase {
    const char* name;
    const char* ext;
    std::string bytes;
    // exiftool tags (group:name) the file came with and must keep
    std::vector<std::pair<std::string, std::string>> kept;
};

// Odd sizes (61 by 37), so a writer cannot get away with assuming aligned rows or even dimensions.
std::vector<PictureCase> pictureCases() {
    const Image rgb = testing::syntheticPhoto(61, 37, 3);
    Image rgba = testing::syntheticPhoto(61, 37, 4);
    // Sets every fourth byte, the alpha, to i * 13 truncated to 8 bits, so alpha varies across the
    // image. For example i = 3 gives 39 and i = 23 gives 299 - 256 = 43. A change to alpha then
    // shows up in the pixel comparison.
    for (size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = static_cast<uint8_t>(i * 13);
    // PNG, JPEG and WebP in lossy, lossless, opaque and alpha forms. Two of the files already
    // carry metadata, and their `kept` tags must survive the write.
    return {
        {"png rgb", ".png", testing::pngBytes(rgb), {}},
        {"png rgba with its own text and XMP",
         ".png",
         pngWithOwnMetadata(testing::pngBytes(rgba)),
         {{"PNG:Software", "gateway-render 2"},
          {"XMP-iptcExt:DigitalSourceType", "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"}}},
        {"jpeg", ".jpg", testing::jpegBytes(rgb), {}},
        {"jpeg with EXIF",
         ".jpg",
         withExif(testing::jpegBytes(rgb), "gateway says hi"),
         {{"IFD0:ImageDescription", "gateway says hi"}}},
        {"webp lossy simple", ".webp", testing::webpBytes(rgb, false), {}},
        {"webp lossless with alpha", ".webp", testing::webpBytes(rgba, true), {}},
        {"webp lossless opaque", ".webp", testing::webpBytes(rgb, true), {}},
        {"webp lossy with alpha (extended)", ".webp", testing::webpBytes(rgba, false), {}},
    };
}

TEST(RecipePictures, WrittenWithoutTouchingPixelsAndReadBack) {
    TempDir dir;
    const Recipe recipe = sampleRecipe();
    for (const PictureCase& c : pictureCases()) {
        SCOPED_TRACE(c.name);
        auto out = embedRecipeImage(c.bytes, fieldsOf(recipe));
        ASSERT_TRUE(out.ok()) << out.err.text();

        // Both the original and the written file are decoded; equal channels, width and pixel
        // bytes show that only metadata changed.
        auto before = decodeImage(c.bytes), after = decodeImage(out.value);
        ASSERT_TRUE(before.ok() && after.ok()) << after.err.text();
        EXPECT_EQ(after.value.channels, before.value.channels);
        EXPECT_EQ(after.value.width, before.value.width);
        EXPECT_TRUE(after.value.pixels == before.value.pixels);

        // The reader must recognise the written record as its own and return a record equal to the
        // one written.
        FoundRecipe found = readRecipeBytes(out.value);
        EXPECT_TRUE(found.ours);
        EXPECT_EQ(found.source, "lumora");
        EXPECT_EQ(found.recipe, recipe);

        // Writing again replaces ours instead of adding a second copy.
        Recipe second = recipe;
        second.prompt = "第二次";
        // Writes into the output of the first write, not into the original file.
        auto again = embedRecipeImage(out.value, fieldsOf(second));
        ASSERT_TRUE(again.ok()) << again.err.text();
        EXPECT_EQ(readRecipeBytes(again.value).recipe, second);
        // The revised prompt appears only in the JSON, so its first and last positions being equal
        // means exactly one copy of the record is left.
        EXPECT_EQ(again.value.find(recipe.revisedPrompt), again.value.rfind(recipe.revisedPrompt));
        // The first prompt must be gone entirely, including from the XMP description.
        EXPECT_EQ(again.value.find("一只橘猫"), std::string::npos);

        // The extension matches the format so that exiftool and ffmpeg treat the file correctly.
        const std::string path = dir / (std::string("f") + c.ext);
        testing::spit(path, out.value);
        const json tags = exiftool(path);
        // exiftool must read back exactly the prompt with its markup and newline, so the escaping
        // holds up for an outside reader too.
        EXPECT_EQ(tags.value("XMP-dc:Description", ""), recipe.prompt) << tags.dump(1);
        EXPECT_EQ(tags.value("XMP-xmp:CreatorTool", ""), "Lumora 1.4.2");
        // exiftool reports malformed structure as ExifTool:Warning or ExifTool:Error tags, so the
        // absence of both means the file parses cleanly.
        EXPECT_FALSE(tags.contains("ExifTool:Warning")) << tags.dump(1);
        EXPECT_FALSE(tags.contains("ExifTool:Error")) << tags.dump(1);
        for (const auto& [tag, value] : c.kept) EXPECT_EQ(tags.value(tag, ""), value) << tag << "\n" << tags.dump(1);
        expectFfmpegClean(path);
    }
}

// In PNG the recipe sits in a text chunk of its own, which exiftool shows as PNG:LumoraRecipe. -b
// prints the raw value, so the output is the recipe JSON itself.
TEST(RecipePictures, PngCarriesTheRecipeInItsOwnChunk) {
    auto out = embedRecipePNG(testing::pngBytes(testing::syntheticPhoto(8, 8)), fieldsOf(sampleRecipe()));
    ASSERT_TRUE(out.ok());
    TempDir dir;
    testing::spit(dir / "a.png", out.value);
    auto r = run({"/usr/bin/exiftool", "-b", "-PNG:LumoraRecipe", dir / "a.png"});
    ASSERT_TRUE(r.succeeded()) << r.output;
    auto back = recipeFromJSON(r.output);
    ASSERT_TRUE(back.ok()) << r.output;
    EXPECT_EQ(back.value, sampleRecipe());
}

TEST(RecipePictures, FilesTheWritersCannotReadAreErrors) {
    const std::string png = testing::pngBytes(testing::syntheticPhoto(8, 8));
    const std::string jpeg = testing::jpegBytes(testing::syntheticPhoto(8, 8));
    // The inputs are: a PNG without its final 12-byte IEND chunk, a JPEG cut off at 40 bytes, a
    // RIFF/WEBP header with no chunks, a bare GIF signature, and empty input.
    for (const std::string& bad :
         {png.substr(0, png.size() - 12),  // no IEND
          jpeg.substr(0, 40), std::string("RIFF\x04\0\0\0WEBP", 12), std::string("GIF89a"), std::string()}) {
        // Only the size is printed, because the bytes themselves are not readable.
        EXPECT_FALSE(embedRecipeImage(bad, fieldsOf(sampleRecipe())).ok()) << bad.size();
    }
}

TEST(RecipeReader, ReadsWhatOtherToolsLeave) {
    const std::string png = testing::pngBytes(testing::syntheticPhoto(8, 8));
    // Inserts a chunk after IHDR at offset 33 (signature plus IHDR) with an all-zero CRC.
    auto withChunk = [&](const std::string& type, const std::string& data) {
        std::string out;
        const uint32_t n = static_cast<uint32_t>(data.size());
        out += char(n >> 24), out += char(n >> 16), out += char(n >> 8), out += char(n);
        out += type + data + std::string(4, '\0');  // the reader does not check CRCs
        return png.substr(0, 33) + out + png.substr(33);
    };
    // Compresses into a buffer of compressBound size, then shrinks it to the length zlib reports
    // back through n.
    auto zlibbed = [](const std::string& s) {
        uLongf n = compressBound(s.size());
        std::string out(n, '\0');
        compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
        out.resize(n);
        return out;
    };
    // Parameters text as other tools write it: the prompt, then a line starting "Negative
    // prompt:", then a line of settings. Only the first part counts as the prompt.
    const std::string params = "a red fox, snow\nNegative prompt: blurry\nSteps: 20, Sampler: Euler";
    // An XMP packet that has a description and nothing else, so the reader can only fall back to
    // "xmp".
    const std::string xmpOnly = buildXmpPacket({"描述 & 提示", "", ""});
    auto recipeText = recipeToJSON(sampleRecipe());
    struct Case {
        const char* name;
        std::string bytes;
        std::string source, prompt;
    };
    // In zTXt the keyword's NUL is followed by a compression-method byte of 0, hence two NULs. The
    // compressed iTXt case sets its compression flag to 1, and its record must still be found as
    // "lumora".
    const std::vector<Case> cases = {
        {"parameters tEXt", withChunk("tEXt", "parameters" + std::string(1, '\0') + params), "parameters",
         "a red fox, snow"},
        {"parameters zTXt", withChunk("zTXt", "parameters" + std::string(2, '\0') + zlibbed(params)), "parameters",
         "a red fox, snow"},
        {"parameters without a negative prompt", withChunk("tEXt", std::string("parameters\0sky\nSteps: 4", 24)),
         "parameters", "sky"},
        {"compressed iTXt recipe",
         withChunk("iTXt", "lumora:recipe" + std::string("\0\1\0\0\0", 5) + zlibbed(recipeText)), "lumora",
         sampleRecipe().prompt},
        {"XMP description in a PNG", withChunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmpOnly), "xmp",
         "描述 & 提示"},
        {"EXIF ImageDescription in a JPEG",
         withExif(testing::jpegBytes(testing::syntheticPhoto(8, 8)), "a JPEG prompt"), "exif", "a JPEG prompt"},
        {"nothing", png, "", ""},
        {"not media", "hello", "", ""},
    };
    for (const Case& c : cases) {
        FoundRecipe f = readRecipeBytes(c.bytes);
        EXPECT_EQ(f.source, c.source) << c.name;
        EXPECT_EQ(f.recipe.prompt, c.prompt) << c.name;
        // found must be true exactly when some source was recognised.
        EXPECT_EQ(f.found, !c.source.empty()) << c.name;
    }
}

TEST(RecipeReader, AnUnusableRecipeFallsBackToTheDescription) {
    const std::string png = testing::pngBytes(testing::syntheticPhoto(8, 8));
    struct Case {
        const char* name;
        std::string json;
    };
    std::string huge = recipeToJSON(sampleRecipe());
    // Adds a pad member just before the closing brace, so the JSON stays valid but goes past
    // kMaxRecipeBytes.
    huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(kMaxRecipeBytes, 'x') + "\"");
    for (const Case& c : {Case{"over the bound", huge}, Case{"broken JSON", "{\"lumora.recipe\":1,"},
                          Case{"wrong type", R"({"lumora.recipe":1,"ratio":3})"}}) {
        // The description is passed separately from the unusable JSON, so the reader still has an
        // XMP description to fall back to.
        XmpFields f{"the description", "Lumora 1", c.json};
        auto out = embedRecipePNG(png, f);
        ASSERT_TRUE(out.ok());
        FoundRecipe found = readRecipeBytes(out.value);
        // A recipe that is rejected is not reported as ours, yet the prompt still comes through
        // from the description.
        EXPECT_FALSE(found.ours) << c.name;
        EXPECT_EQ(found.source, "xmp") << c.name;
        EXPECT_EQ(found.recipe.prompt, "the description") << c.name;
    }
}

TEST(RecipeReader, ThePagesRecord) {
    auto out = embedRecipePNG(testing::pngBytes(testing::syntheticPhoto(8, 8)), fieldsOf(sampleRecipe()));
    ASSERT_TRUE(out.ok());
    // The record has found, ours, source, and the recipe as a nested object, not as a string,
    // which is why its members are indexed directly below.
    const json ours = foundRecipeToJSON(readRecipeBytes(out.value));
    EXPECT_EQ(ours["found"], true);
    EXPECT_EQ(ours["ours"], true);
    EXPECT_EQ(ours["source"], "lumora");
    EXPECT_EQ(ours["recipe"]["lumora.recipe"], 1);
    EXPECT_EQ(ours["recipe"]["prompt"], sampleRecipe().prompt);
    EXPECT_EQ(ours["recipe"]["refs"][0]["name"], "参考 1.png");
    // Input that is not a picture still produces a record, with found false and an empty source.
    const json none = foundRecipeToJSON(readRecipeBytes("not a picture"));
    EXPECT_EQ(none["found"], false);
    EXPECT_EQ(none["source"], "");
}

TEST(RecipeReader, ParametersPrompt) {
    EXPECT_EQ(promptOfParameters("cat\nNegative prompt: dog\nSteps: 1"), "cat");
    // Per these cases, the last line holds the settings and is dropped, while the newlines inside
    // the prompt are kept.
    EXPECT_EQ(promptOfParameters("two\nlines\nSteps: 1, Seed: 2"), "two\nlines");
    EXPECT_EQ(promptOfParameters("just a prompt"), "just a prompt");
    // "Negative prompt:" in the middle of a line is kept as part of the prompt; only the settings
    // line is cut.
    EXPECT_EQ(promptOfParameters("mentions Negative prompt: inline\nSteps: 3"), "mentions Negative prompt: inline");
}

// ---- MP4 ---------------------------------------------------------------------------------------------

std::string framemd5(const std::string& path) {
    // -map 0 includes every stream, audio as well as video, and framemd5 prints one hash per
    // decoded frame. Equal output therefore means the decoded media is unchanged.
    auto r = run({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-map", "0", "-f", "framemd5", "-"});
    EXPECT_TRUE(r.succeeded()) << r.output;
    return r.output;
}

std::string ffprobeComment(const std::string& path) {
    auto r = run(
        {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format_tags=comment", "-of", "default=nw=1:nk=1", path});
    EXPECT_TRUE(r.succeeded()) << r.output;
    std::string s = r.output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A ByteSource that refuses any read inside the media data: the reader must never need it.
class NoSamples : public ByteSource {
public:
    // Walks the top-level boxes by their 32-bit big-endian sizes. For each mdat it records the
    // payload range [at + 8, at + n). A box of size 32 at offset 0, for example, moves the scan to
    // offset 32.
    explicit NoSamples(std::string_view bytes) : inner_(bytes), bytes_(bytes) {
        // every mdat payload at the top level
        size_t at = 0;
        while (at + 8 <= bytes.size()) {
            uint64_t n = (uint64_t(uint8_t(bytes[at])) << 24) | (uint64_t(uint8_t(bytes[at + 1])) << 16) |
                         (uint64_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
            // Size 0 ("to the end"), size 1 (a 64-bit size follows) and corrupt sizes all stop the
            // scan.
            if (n < 8) break;
            if (bytes.substr(at + 4, 4) == "mdat") mdat_.push_back({at + 8, at + n});
            at += n;
        }
    }
    uint64_t size() const override { return inner_.size(); }
    // A read is refused and counted whenever [offset, offset + n) overlaps any mdat payload. Every
    // other read is tallied in bytesRead and passed on.
    bool readAt(uint64_t offset, size_t n, std::string& out) override {
        for (auto [from, to] : mdat_)
            if (offset < to && offset + n > from) {
                ++refused;
                return false;
            }
        bytesRead += n;
        return inner_.readAt(offset, n, out);
    }
    int refused = 0;
    uint64_t bytesRead = 0;

private:
    StringSource inner_;
    std::string_view bytes_;
    // Half-open [from, to) payload ranges, filled in by the constructor.
    std::vector<std::pair<uint64_t, uint64_t>> mdat_;
};

struct Clip {
    std::string name, path;
};

TEST(RecipeMp4, WrittenWithoutTouchingFramesAndReadBack) {
    TempDir dir;
    // Produces a one-second clip: a 96 by 64 test pattern at 10 fps with a 440 Hz tone, encoded as
    // H.264 and AAC. The extra arguments go just before the output path.
    auto make = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> a{"/usr/bin/ffmpeg",
                                   "-hide_banner",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=96x64:rate=10",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440",
                                   "-t",
                                   "1",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-c:a",
                                   "aac"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(dir / name);
        auto r = run(a);
        EXPECT_TRUE(r.succeeded()) << r.output;
        return dir / name;
    };
    // The clips cover: moov after mdat (ffmpeg's default), moov moved to the front, a front moov
    // with metadata stripped so there is no udta, and a clip that carries its own comment.
    const std::vector<Clip> clips = {
        {"moov last (with the encoder's ilst)", make("last.mp4", {})},
        {"moov first", make("first.mp4", {"-movflags", "+faststart"})},
        {"moov first, no udta",
         make("bare.mp4", {"-movflags", "+faststart", "-map_metadata", "-1", "-fflags", "+bitexact"})},
        {"with a comment of its own", make("own.mp4", {"-metadata", "comment=the service's own words"})},
    };
    Recipe recipe = sampleRecipe();
    recipe.kind = "video";
    recipe.duration = "5";
    recipe.shots = {{std::string(64, 'c'), 2.5, recipeToJSON(sampleRecipe())}};
    recipe.musicSha256 = std::string(64, 'e');
    for (const Clip& c : clips) {
        SCOPED_TRACE(c.name);
        const std::string original = testing::slurp(c.path);
        StringSource src(original);
        // The planner only inspects the source and returns an edit whose newSize predicts the
        // output length. applyMp4Edit then produces the bytes, which must match that length.
        auto edit = planMp4Recipe(src, recipe.prompt, recipeToJSON(recipe));
        ASSERT_TRUE(edit.ok()) << edit.err.text();
        auto out = applyMp4Edit(src, edit.value);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out.value.size(), edit.value.newSize);
        const std::string path = c.path + ".with.mp4";
        testing::spit(path, out.value);

        // Compared against the untouched clip, not against the bytes that were read.
        EXPECT_EQ(framemd5(path), framemd5(c.path));
        expectFfmpegClean(path);
        // A comment the clip came with is kept; otherwise the prompt becomes the comment.
        const bool ownComment = c.name.find("comment of its own") != std::string::npos;
        const std::string wantComment = ownComment ? "the service's own words" : recipe.prompt;
        EXPECT_EQ(ffprobeComment(path), wantComment);
        const json tags = exiftool(path);
        EXPECT_TRUE(anyTagEquals(tags, wantComment)) << tags.dump(1);
        EXPECT_FALSE(tags.contains("ExifTool:Warning")) << tags.dump(1);
        // Only the first clip's name contains "last", so only that clip checks the encoder's item.
        if (c.name.find("last") != std::string::npos) {
            EXPECT_TRUE(tags.contains("ItemList:Encoder")) << tags.dump(1);  // the encoder's own item kept
        }

        // Reading through NoSamples shows that the reader never touches sample data and needs less
        // than 64 KiB of the file.
        NoSamples guarded(out.value);
        FoundRecipe found = readRecipe(guarded);
        EXPECT_EQ(guarded.refused, 0);
        EXPECT_LT(guarded.bytesRead, 64u * 1024);
        EXPECT_TRUE(found.ours);
        EXPECT_EQ(found.recipe.shots.size(), 1u);
        found.recipe.shots = recipe.shots;  // the nested record's key order may differ
        EXPECT_EQ(found.recipe, recipe);

        // Writing again replaces ours (and the comment that came with it).
        StringSource again(out.value);
        Recipe second = recipe;
        second.prompt = "第二次";
        auto edit2 = planMp4Recipe(again, second.prompt, recipeToJSON(second));
        ASSERT_TRUE(edit2.ok()) << edit2.err.text();
        auto out2 = applyMp4Edit(again, edit2.value);
        ASSERT_TRUE(out2.ok());
        testing::spit(path, out2.value);
        EXPECT_EQ(framemd5(path), framemd5(c.path));
        // The clip's own comment survives both writes; otherwise the comment follows the newest
        // prompt.
        EXPECT_EQ(ffprobeComment(path), ownComment ? wantComment : second.prompt);
        EXPECT_EQ(readRecipeBytes(out2.value).recipe.prompt, second.prompt);
    }
}

TEST(RecipeMp4, RefusesWhatItCannotRewriteSafely) {
    TempDir dir;
    // A fragmented file whose moov is empty, with the samples held in fragments.
    auto r = run({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=64x64:rate=10", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-movflags",
                  "+frag_keyframe+empty_moov", dir / "frag.mp4"});
    ASSERT_TRUE(r.succeeded()) << r.output;
    const std::string frag = testing::slurp(dir / "frag.mp4");
    // Besides the fragmented file and empty input, the cases are: ftyp with no moov, a moov header
    // claiming 32 bytes of which only 8 are present, and a moov holding a box whose size is 0.
    for (const std::string& bad : {frag,
                                   std::string("\0\0\0\x10"
                                               "ftypisom\0\0\0\0",
                                               16),
                                   std::string("\0\0\0\x10"
                                               "ftypisom\0\0\0\0\0\0\0\x20moov",
                                               24),
                                   // a box inside moov may not run "to the end" (size 0)
                                   std::string("\0\0\0\x10"
                                               "ftypisom\0\0\0\0"
                                               "\0\0\0\x18moov\0\0\0\0free\0\0\0\0\0\0\0\0",
                                               40),
                                   std::string()}) {
        StringSource src(bad);
        EXPECT_FALSE(planMp4Recipe(src, "p", "{}").ok()) << bad.size();
        StringSource again(bad);
        // The reader rejects the same inputs, returning not-found rather than a record.
        EXPECT_FALSE(readRecipe(again).found);
    }
}

// openFileSource reads the written file from disk through the same ByteSource interface, and
// opening a missing file fails.
TEST(RecipeMp4, ReadsAFileOnDiskByItsBoxesOnly) {
    TempDir dir;
    auto r =
        run({"/usr/bin/ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10",
             "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-movflags", "+faststart", dir / "a.mp4"});
    ASSERT_TRUE(r.succeeded()) << r.output;
    const std::string original = testing::slurp(dir / "a.mp4");
    StringSource src(original);
    auto edit = planMp4Recipe(src, "a prompt", recipeToJSON(sampleRecipe()));
    ASSERT_TRUE(edit.ok());
    testing::spit(dir / "b.mp4", applyMp4Edit(src, edit.value).value);
    auto file = openFileSource(dir / "b.mp4");
    ASSERT_TRUE(file.ok()) << file.err.text();
    EXPECT_EQ(readRecipe(*file.value).recipe, sampleRecipe());
    EXPECT_FALSE(openFileSource(dir / "missing.mp4").ok());
}

}  // namespace
}  // namespace lumora

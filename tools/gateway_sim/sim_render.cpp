// Result media of the simulator: pictures drawn from the prompt (so different prompts give
// different pictures) and encoded as PNG, JPEG or WebP, and short MP4 clips made once per
// size and length with ffmpeg and cached.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>

#include "sim_internal.h"

// Produces the simulator's result media. For pictures, renderImage lets only one task draw each
// size/format/transparency/prompt combination, hands the same result to concurrent waiters, and
// keeps the 64 most recently inserted pictures. drawImage seeds a generator with the FNV-1a hash
// of the prompt, paints a two-colour gradient with 3 to 7 circles or squares over it, and
// encodeImage turns the RGBA buffer into JPEG, WebP or PNG. For clips, renderVideo maps the prompt
// to one of 12 hues and runs ffmpeg through runQuiet into mediaDir. It reads the file back,
// deletes it, and caches the bytes by size, length, hue and audio. sniffImage recognises formats
// by their leading signature bytes.
extern char** environ;

namespace lumora::sim {

namespace {

// 64-bit FNV-1a with the standard offset basis and prime. It is deterministic, so a prompt always
// maps to the same seed, shape count and video hue.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

struct RGB {
    double r, g, b;
};

// Converts a hue in degrees with saturation and value in 0..1 into 0..255 channels, picking one of
// six 60° sectors. Example: hsv(120,1,1) gives h=2, c=1, x=0, m=0, so case 2 yields (0,255,0).
// Callers pass hues in [0,360), so the sector is 0..5.
RGB hsv(double h, double s, double v) {
    h = std::fmod(h, 360.0) / 60.0;
    double c = v * s, x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = v - c;
    RGB o{0, 0, 0};
    switch (static_cast<int>(h)) {
        case 0:
            o = {c, x, 0};
            break;
        case 1:
            o = {x, c, 0};
            break;
        case 2:
            o = {0, c, x};
            break;
        case 3:
            o = {0, x, c};
            break;
        case 4:
            o = {x, 0, c};
            break;
        default:
            o = {c, 0, x};
            break;
    }
    return {(o.r + m) * 255, (o.g + m) * 255, (o.b + m) * 255};
}

// Truncates rather than rounds, so 254.9 becomes 254.
unsigned char clamp8(double v) { return static_cast<unsigned char>(std::clamp(v, 0.0, 255.0)); }

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// Input is always 4 bytes per pixel. For opaque output each row is repacked to RGB. A libpng error
// longjmps back to the setjmp point and yields an empty string.
std::string encodePNG(const std::vector<unsigned char>& rgba, int w, int h, bool alpha) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, pngWrite, nullptr);
    // Level 1 and a single filter trade file size for speed. These are throwaway simulator images.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_SUB);  // one cheap filter instead of trying all five per row
    png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row(static_cast<size_t>(w) * (alpha ? 4 : 3));
    for (int y = 0; y < h; ++y) {
        const unsigned char* src = &rgba[static_cast<size_t>(y) * w * 4];
        if (alpha) {
            std::memcpy(row.data(), src, row.size());
        } else {
            for (int x = 0; x < w; ++x) std::memcpy(&row[x * 3], src + x * 4, 3);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// JPEG has no alpha channel, so the fourth byte of each pixel is always skipped whatever
// transparency was asked for.
std::string encodeJPEG(const std::vector<unsigned char>& rgba, int w, int h) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    // libjpeg allocates and grows mem itself. The bytes are copied into out before mem is freed.
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 88, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned char* src = &rgba[static_cast<size_t>(cinfo.next_scanline) * w * 4];
        for (int x = 0; x < w; ++x) std::memcpy(&row[x * 3], src + x * 4, 3);
        JSAMPROW rp = row.data();
        jpeg_write_scanlines(&cinfo, &rp, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<const char*>(mem), memSize);
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return out;
}

// Returns an empty string if config, import or encode fails.
std::string encodeWebP(const std::vector<unsigned char>& rgba, int w, int h, bool alpha) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return {};
    // Method 0 is the fastest encoder setting.
    config.method = 0;
    config.quality = 80;
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return {};
    pic.width = w;
    pic.height = h;
    pic.use_argb = 1;
    // The import copies the RGBA buffer into pic's own ARGB plane, which WebPPictureFree releases
    // later.
    if (!WebPPictureImportRGBA(&pic, rgba.data(), w * 4)) return {};
    if (!alpha) {
        // Opaque: drop the alpha plane so the file says so.
        for (int i = 0; i < w * h; ++i) pic.argb[i] |= 0xFF000000u;
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    int ok = WebPEncode(&config, &pic);
    std::string out;
    if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&pic);
    return out;
}

// Runs args[0], searched on PATH, with stdin, stdout and stderr on /dev/null, and blocks until it
// exits. argv points into args' strings, so args must outlive the spawn.
bool runQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A nonzero rc means the process never started, such as when the program is not installed.
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Only a normal exit with status 0 counts. Death by a signal is a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Any format other than "jpeg" or "webp", including an empty or unknown one, gets PNG.
std::string encodeImage(const std::vector<unsigned char>& rgba, int w, int h, const std::string& format, bool alpha) {
    if (format == "jpeg") return encodeJPEG(rgba, w, h);
    if (format == "webp") return encodeWebP(rgba, w, h, alpha);
    return encodePNG(rgba, w, h, alpha);
}

// Returns an empty string when no signature matches. Example: bytes FF D8 FF ... give "jpeg". For
// WebP, bytes 4..7 hold the RIFF size and are not checked.
std::string sniffImage(const std::string& b) {
    if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
    if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
        static_cast<unsigned char>(b[2]) == 0xFF)
        return "jpeg";
    if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return "webp";
    if (b.size() >= 6 && (b.compare(0, 6, "GIF87a") == 0 || b.compare(0, 6, "GIF89a") == 0)) return "gif";
    return {};
}

std::shared_ptr<const std::string> GatewaySim::Impl::renderImage(const std::string& prompt, int w, int h,
                                                                 const std::string& format, bool transparent) {
    // The prompt comes last, so the size, format and transparency fields always sit at fixed
    // positions before it.
    const std::string key =
        std::to_string(w) + "x" + std::to_string(h) + "|" + format + "|" + (transparent ? "t" : "o") + "|" + prompt;
    // One render per picture: a second task with the same prompt and size waits for the first.
    std::promise<std::shared_ptr<const std::string>> mine;
    {
        std::unique_lock lock(renderMu);
        auto it = imageCache.find(key);
        // A hit does not move the key in imageCacheOrder, so eviction is by insertion order, not
        // by use.
        if (it != imageCache.end()) return it->second;
        auto running = imageRendering.find(key);
        if (running != imageRendering.end()) {
            auto pending = running->second;
            // Unlocking before get() lets the rendering task take renderMu to publish. Holding it
            // would deadlock. get() rethrows the renderer's exception.
            lock.unlock();
            return pending.get();
        }
        // From here the drawing runs outside renderMu, so different pictures render in parallel.
        imageRendering[key] = mine.get_future().share();
    }
    // A render that throws (allocation, encoder) leaves no in-flight entry behind: waiters get
    // the exception, and the next request for the picture renders afresh.
    std::shared_ptr<const std::string> out;
    try {
        out = drawImage(prompt, w, h, format, transparent);
    } catch (...) {
        mine.set_exception(std::current_exception());
        std::lock_guard lock(renderMu);
        imageRendering.erase(key);
        throw;
    }
    // The value is set before the entry is removed. A request arriving in between finds a ready
    // future and returns at once.
    mine.set_value(out);
    std::lock_guard lock(renderMu);
    imageRendering.erase(key);
    imageCache[key] = out;
    imageCacheOrder.push_back(key);
    // Keeps at most 64 pictures, dropping the earliest inserted first.
    while (imageCacheOrder.size() > 64) {
        imageCache.erase(imageCacheOrder.front());
        imageCacheOrder.pop_front();
    }
    return out;
}

std::shared_ptr<const std::string> GatewaySim::Impl::drawImage(const std::string& prompt, int w, int h,
                                                               const std::string& format, bool transparent) {
    // The "render_fails" fault throws here to exercise renderImage's exception path.
    if (faultsCopy().value("render_fails", false)) throw std::runtime_error("render failed");
    const uint64_t look = fnv1a(prompt);
    // Every later unit() call draws from this seeded sequence. Reordering or adding draws changes
    // the picture for every prompt.
    std::mt19937_64 g(look);
    auto unit = [&] { return std::uniform_real_distribution<double>(0, 1)(g); };
    // Colour a is light and b is dark, so the gradient always has visible contrast.
    const RGB a = hsv(unit() * 360, 0.55, 0.95), b = hsv(unit() * 360, 0.65, 0.40);
    const double angle = unit() * 2 * M_PI, dx = std::cos(angle), dy = std::sin(angle);
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
    // t projects each pixel onto the gradient direction. off shifts the minimum to 0 and span
    // keeps t below 1. Example: at angle 0, dx=1 and dy=0, so t=x/(w+1). At angle π, off=w and
    // t=(w-x)/(w+1), reversing the gradient.
    const double span = std::fabs(dx) * w + std::fabs(dy) * h + 1;
    const double off = (dx < 0 ? -dx * w : 0) + (dy < 0 ? -dy * h : 0);
    for (int y = 0; y < h; ++y) {
        unsigned char* row = &px[static_cast<size_t>(y) * w * 4];
        for (int x = 0; x < w; ++x) {
            double t = (x * dx + y * dy + off) / span;
            row[x * 4 + 0] = clamp8(a.r + (b.r - a.r) * t);
            row[x * 4 + 1] = clamp8(a.g + (b.g - a.g) * t);
            row[x * 4 + 2] = clamp8(a.b + (b.b - a.b) * t);
            // A transparent picture starts fully clear, so only the shapes show.
            row[x * 4 + 3] = transparent ? 0 : 255;
        }
    }
    // Gives 3 to 7 shapes.
    const int shapes = 3 + static_cast<int>(look % 5);
    const int side = std::min(w, h);
    for (int s = 0; s < shapes; ++s) {
        const RGB c = hsv(unit() * 360, 0.7, 0.9);
        // The radius is 8% to 33% of the shorter side. The centre may lie near an edge, so shapes
        // can be cut off.
        const double cx = unit() * w, cy = unit() * h, r = (0.08 + unit() * 0.25) * side;
        const bool square = unit() < 0.3;
        // The bounding box is clipped to the image. A square fills the whole box, while a circle
        // skips pixels outside r.
        const int x0 = std::max(0, static_cast<int>(cx - r)), x1 = std::min(w - 1, static_cast<int>(cx + r));
        const int y0 = std::max(0, static_cast<int>(cy - r)), y1 = std::min(h - 1, static_cast<int>(cy + r));
        for (int y = y0; y <= y1; ++y) {
            unsigned char* row = &px[static_cast<size_t>(y) * w * 4];
            for (int x = x0; x <= x1; ++x) {
                const double ddx = x - cx, ddy = y - cy;
                if (!square && ddx * ddx + ddy * ddy > r * r) continue;
                unsigned char* p = row + x * 4;
                // Opaque pictures blend shapes at 85% over the gradient. Transparent ones paint
                // the shape colour outright with full alpha.
                const double k = transparent ? 1.0 : 0.85;
                p[0] = clamp8(p[0] * (1 - k) + c.r * k);
                p[1] = clamp8(p[1] * (1 - k) + c.g * k);
                p[2] = clamp8(p[2] * (1 - k) + c.b * k);
                p[3] = 255;
            }
        }
    }
    return std::make_shared<const std::string>(encodeImage(px, w, h, format, transparent));
}

std::shared_ptr<const std::string> GatewaySim::Impl::renderVideo(const std::string& prompt, int w, int h, int seconds,
                                                                 bool withAudio) {
    // Rounds down to an even size, at least 16, as yuv420p needs even dimensions. Example: 101
    // becomes 100, and 7 becomes 6 and then 16.
    w = std::max(16, w & ~1);
    h = std::max(16, h & ~1);
    // Twelve hue steps, 0 to 330 in 30s. The key holds the hue but not the prompt, so prompts that
    // land on the same step share one clip.
    const int hue = static_cast<int>(fnv1a(prompt) % 12) * 30;
    const std::string key = std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(seconds) + "s_" +
                            std::to_string(hue) + (withAudio ? "_tone" : "");
    // The lock is held while ffmpeg runs. This serialises all video renders, and a second request
    // for the same key waits, then hits the cache.
    std::lock_guard lock(videoMu);
    auto it = videoCache.find(key);
    if (it != videoCache.end()) return it->second;
    // Without a media directory no clip can be made. Nothing is cached, so a later call tries
    // again.
    if (mediaDir.empty()) return nullptr;
    const std::string out = mediaDir + "/" + key + ".mp4";
    const std::string src =
        "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=24:duration=" + std::to_string(seconds);
    bool made = false;
    for (const char* codec : {"libx264", "mpeg4"}) {
        std::vector<std::string> args = {
            "ffmpeg", "-hide_banner", "-loglevel", "error",   "-nostdin",  "-y",
            "-f",     "lavfi",        "-i",        src,       "-vf",       "hue=h=" + std::to_string(hue),
            "-c:v",   codec,          "-pix_fmt",  "yuv420p", "-movflags", "+faststart",
            out};
        // libx264 settings go just before the output path. If libx264 fails, mpeg4 is tried with
        // defaults.
        if (std::string(codec) == "libx264") args.insert(args.end() - 1, {"-preset", "ultrafast", "-crf", "36"});
        if (withAudio) {
            // A quiet 440 Hz tone, so films of gateway clips come with and without sound.
            const std::string tone = "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds);
            // Index 10 is right after "-i", src, so the tone becomes the second input ahead of the
            // video filter.
            args.insert(args.begin() + 10, {"-f", "lavfi", "-i", tone});
            args.insert(args.end() - 1, {"-af", "volume=0.1", "-c:a", "aac", "-ac", "2", "-shortest"});
        }
        if (runQuiet(args)) {
            made = true;
            break;
        }
    }
    // Failures are not cached, so the next call runs ffmpeg again.
    if (!made) return nullptr;
    std::ifstream in(out, std::ios::binary);
    auto bytes =
        std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The file is only a staging copy. The bytes live on in memory, and videoCache has no size
    // limit.
    std::remove(out.c_str());
    if (bytes->empty()) return nullptr;
    videoCache[key] = bytes;
    return bytes;
}

}  // namespace lumora::sim

// Sized export: 100 photos (4000x3000 JPEG) to 1080x1440 JPEG (crop, quality 92), one after
// another as ExportSized does, against ImageMagick doing the same work in the same run
// (mogrify -filter Catrom -resize 1080x1440^ -gravity center -extent 1080x1440, one process for
// all files, with its own threads). Each side runs in a child process so its peak memory
// (ru_maxrss) is its own.
// Usage: lumora_export_bench [photos]   (default 100)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files/export_size.h"
#include "pictures/imagecodec.h"

using namespace lumora;
namespace fs = std::filesystem;
using Clock_ = std::chrono::steady_clock;

namespace {

// A photo-like picture: smooth shapes, edges and fine grain, so that neither the decoder nor
// the scaler sees an easy case.
Image photo(int w, int h, int variant) {
    Image img{w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3)};
    uint32_t rnd = 2463534242u + variant;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            rnd ^= rnd << 13;
            rnd ^= rnd >> 17;
            rnd ^= rnd << 5;
            const int grain = int(rnd % 17) - 8;
            const double t = std::sin(x * 0.0031 * (variant + 1)) * std::cos(y * 0.0047);
            const bool disc = std::hypot(x - w * 0.6, y - h * 0.4) < h * 0.25;
            uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(std::clamp(128 + 100 * t + grain + (disc ? 60 : 0), 0.0, 255.0));
            p[1] = uint8_t(std::clamp(120 + 80 * std::sin((x + y) * 0.002) + grain, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(disc ? 40.0 + grain : 150 + 90 * t, 0.0, 255.0));
        }
    return img;
}

struct Run {
    double seconds = -1;  // wall time
    double cpu = 0;       // user + system time of the child and what it waited for
    long peakKiB = 0;
};

// Runs fn in a child; its wall time and peak resident memory.
template <class Fn>
Run inChild(Fn fn) {
    const auto t0 = Clock_::now();
    pid_t pid = ::fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        r.seconds = std::chrono::duration<double>(Clock_::now() - t0).count();
    r.peakKiB = ru.ru_maxrss;
    r.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return r;
}

std::string imageMagick(const char* tool) {
    const std::string sys = std::string("/usr/bin/") + tool;
    return fs::exists(sys) ? sys : tool;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    char tmpl[] = "/tmp/lumora-export-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string root = tmpl, src = root + "/src", ours = root + "/ours", theirs = root + "/im";
    for (const auto& d : {src, ours, theirs}) fs::create_directories(d);

    // Four different photos, each under 25 names: 100 files to decode.
    std::vector<std::string> files;
    for (int k = 0; k < 4; ++k) {
        auto jpg = encodeJPEG(photo(4000, 3000, k), 90);
        if (!jpg.ok()) return 1;
        for (int i = k; i < count; i += 4) {
            const std::string path = src + "/photo_" + std::to_string(i) + ".jpg";
            std::ofstream(path, std::ios::binary) << jpg.value;
            files.push_back(path);
        }
    }
    std::printf("sized export: %d photos 4000x3000 JPEG -> 1080x1440 JPEG (crop, quality 92)\n", count);
    double load[3] = {};
    if (::getloadavg(load, 3) > 0) std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

    SizeSpec want;
    want.width = 1080;
    want.height = 1440;
    want.fit = "crop";
    want.format = "jpeg";
    want.quality = 92;
    auto norm = normalizeSizeSpec(want);
    if (!norm.ok()) return 1;

    Run mine = inChild([&] {
        for (const auto& f : files)
            if (!resizeInto(f, ours, norm.value).ok()) return false;
        return true;
    });
    Run im = inChild([&] {
        const std::string cmd = imageMagick("mogrify") + " -path " + theirs +
                                " -filter Catrom -resize 1080x1440^ -gravity center -extent 1080x1440 -quality 92 " +
                                src + "/*.jpg >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    });
    // ru_maxrss of a child that ran system() is the larger of the shell and ImageMagick; the
    // shell is small, so this is ImageMagick's.
    size_t written = 0;
    for (const auto& e : fs::directory_iterator(ours)) written += e.is_regular_file();
    std::printf("lumora:      %7.2f s wall  (%6.1f ms per photo)  %7.2f s CPU  peak RSS %6.1f MB  files %zu\n",
                mine.seconds, mine.seconds * 1000 / count, mine.cpu, mine.peakKiB / 1024.0, written);
    std::printf("ImageMagick: %7.2f s wall  (%6.1f ms per photo)  %7.2f s CPU  peak RSS %6.1f MB\n", im.seconds,
                im.seconds * 1000 / count, im.cpu, im.peakKiB / 1024.0);
    if (mine.seconds > 0 && im.seconds > 0)
        std::printf("speed-up: %.2fx wall, %.2fx CPU\n", im.seconds / mine.seconds, im.cpu / mine.cpu);
    if (::getloadavg(load, 3) > 0) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::error_code ec;
    fs::remove_all(root, ec);
    return mine.seconds > 0 && im.seconds > 0 ? 0 : 1;
}

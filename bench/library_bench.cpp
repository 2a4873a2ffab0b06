// The media library's figures, each next to a real anchor measured in the same run:
//   index   library.json with 50,000 entries: has, add, Library()
//   thumbs  cold /localthumb of a 4000x3000 JPEG and a batch of 200 mixed sources, against
//           vipsthumbnail and ImageMagick doing the same work
//   serve   warm thumbnails and random 1 MiB ranges of a 1 GiB video through the program's
//           server, against nginx serving the same files, with wrk
//   scale   the library view's native side at 200,000 entries beside the same at 1,000: the
//           first page, search, filters, sort, the memory of the index, an addition against
//           the disk floor, a bulk delete of 20,000 with its cancel, a batch of 100 additions
// Usage: lumora_library_bench [index] [query] [thumbs] [serve] [scale]   (all but scale when none
// is named)
#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <webp/encode.h>

#include "base/fileio.h"
#include "big_library.h"
#include "pictures/imagecodec.h"
#include "library/libindex.h"
#include "library/library.h"
#include "library/localfiles.h"
#include "app/server.h"
#include "library/thumbs.h"
#include "files/delete.h"
#include "platform/trash.h"

using namespace lumora;
using Clock_ = std::chrono::steady_clock;

namespace {

// Wall time in milliseconds on the steady clock since `t0`, so clock changes on the machine do not
// bend the figures.
double msSince(Clock_::time_point t0) { return std::chrono::duration<double, std::milli>(Clock_::now() - t0).count(); }

// CPU time of the calling thread: on a busy machine it shows what the work itself costs.
double cpuMs() {
    timespec ts{};
    // The clock is per thread: time spent in other threads, such as the server's or wrk's, is not
    // counted here.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Takes the vector by value, so the caller's samples keep their order. For an even count this
// picks the upper middle: 15 samples give index 7, 4 samples give index 2. An empty vector gives
// 0, which then shows as a 0 ms figure.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // Creates any missing parent folders first, so fixtures can name nested paths such as
    // dl/batch/s0.jpg directly.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

double childCpuMs() {
    // RUSAGE_CHILDREN counts only children that have ended and been waited for. std::system waits
    // for its shell, so each command's CPU shows up here once it returns.
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    // User plus system time: seconds go to ms by ×1e3 and microseconds by ÷1e3.
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Runs a shell command and returns its wall time in milliseconds (-1 when it failed); `cpu`
// gets the CPU time the command used (all its threads).
double timeCommand(const std::string& cmd, double* cpu = nullptr) {
    // CPU is read as a difference, because the children's total keeps growing over the whole run.
    const double c0 = childCpuMs();
    auto t0 = Clock_::now();
    // Output is thrown away so the tools' chatter does not mix with the figures.
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    double ms = msSince(t0);
    // The CPU delta is stored even when the command failed, while the wall time then comes back as
    // -1.
    if (cpu) *cpu = childCpuMs() - c0;
    return rc == 0 ? ms : -1;
}

bool have(const char* tool) {
    // Asks the shell's `command -v`, so a tool counts as present only when it is found on PATH.
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Resident memory of this process in KiB, from the VmRSS line; 0 when the line is not found.
long rssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A photograph-like picture: gradients, edges and grain (cheap to make in bulk).
Image photo(int w, int h, int channels, uint32_t variant) {
    Image img;
    img.width = w;
    img.height = h;
    img.channels = channels;
    // Room for all rows at the image's stride; the loop below places each pixel at (y*w +
    // x)*channels.
    img.pixels.resize(img.stride() * h);
    // Seeded by `variant`, so the same variant always gives the same picture and each source file
    // is the same in every run.
    std::minstd_rand rng(variant);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * channels];
            // Grain runs from -8 to +8 (rng() % 17 gives 0..16).
            int grain = static_cast<int>(rng() % 17) - 8;
            // A checkerboard of 97×61 pixel blocks that adds hard edges to the red gradient.
            bool block = ((x / 97) ^ (y / 61)) & 1;
            p[0] = static_cast<uint8_t>(std::clamp(x * 200 / w + (block ? 40 : 0) + grain, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(y * 180 / h + 30 + grain, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(255 - (x + y) * 200 / (w + h) + grain, 0, 255));
            // Alpha mixes a horizontal ramp with a 64-row repeating band; the & 0xFF wraps sums
            // above 255.
            if (channels == 4) p[3] = static_cast<uint8_t>((x * 255 / w + y % 64) & 0xFF);
        }
    }
    return img;
}

std::string webp(const Image& img) {
    uint8_t* out = nullptr;
    // Lossy WebP at quality 85 from three-channel RGB pixels. The libwebp encoder allocates `out`
    // and returns its size.
    size_t n = WebPEncodeRGB(img.pixels.data(), img.width, img.height, static_cast<int>(img.stride()), 85, &out);
    std::string b(reinterpret_cast<char*>(out), n);
    // The buffer belongs to libwebp, so it is copied into the string before WebPFree releases it.
    WebPFree(out);
    return b;
}

// Builds the program's local-file route as the app wires it: an index over data/library.json, a
// thumbnail cache under data/thumbs, and an allow rule that sees the download folder, the
// picked/dirs/viewable sets and the index. Members are declared in dependency order, so on
// destruction the handler and rule go before the cache and the index they point to.
struct Fixture {
    std::string root, dl, data;
    PathSet picked, dirs, viewable;
    std::unique_ptr<LibIndex> lib;
    std::unique_ptr<ThumbCache> thumbs;
    std::unique_ptr<AllowRule> allow;
    RouteHandler handler;

    explicit Fixture(const std::string& r) : root(r), dl(r + "/dl"), data(r + "/data") {
        std::filesystem::create_directories(dl);
        std::filesystem::create_directories(data);
        lib = std::make_unique<LibIndex>(data + "/library.json", scanForMedia);
        thumbs = std::make_unique<ThumbCache>(data + "/thumbs");
        AllowSources src;
        // The folder list is a lambda over `this`, and the path sets are passed by address, so a
        // Fixture must stay where it was built (it is never copied or moved).
        src.folders = [this] { return std::vector<std::string>{dl}; };
        src.picked = &picked;
        src.dirs = &dirs;
        src.viewable = &viewable;
        src.thumbsDir = thumbs->dir();
        src.lib = lib.get();
        allow = std::make_unique<AllowRule>(std::move(src));
        LocalFilesOptions o;
        o.allow = allow.get();
        o.thumbs = thumbs.get();
        handler = localFileHandler(std::move(o));
    }
    // Sends a synthetic GET straight to the handler with no HTTP, and dereferences the answer, so
    // every target used here must produce one.
    RouteResponse get(const std::string& target) { return *handler(requestFor("GET", target)); }
};

std::string tempRoot(const char* name) {
    std::string t =
        (std::filesystem::temp_directory_path() / (std::string("lumora-bench-") + name + "-XXXXXX")).string();
    // mkdtemp swaps the XXXXXX for a unique suffix and creates the folder with owner-only rights;
    // the returned name is the new root.
    return ::mkdtemp(t.data());
}

// ---- index ----------------------------------------------------------------------------------

void benchIndex() {
    // Builds a 50,000-entry library whose files exist, then times membership checks, additions and
    // the full listing, each beside a plain anchor.
    std::printf("\n== library index, 50,000 entries ==\n");
    const std::string root = tempRoot("index");
    Fixture fx(root);
    std::vector<LibEntry> entries = bigLibrary(fx.dl, 50000);
    // Twenty day folders: the entries' paths fall in 2025-01-10 through 2025-01-29.
    for (int d = 0; d < 20; ++d) std::filesystem::create_directories(fx.dl + "/2025-01-" + std::to_string(10 + d));
    // Empty files are enough: the listing checks only that each file exists, so every entry counts
    // as present.
    for (const auto& e : entries) std::ofstream(e.path) << "";
    writeBytes(fx.lib->path(), serializeLibrary(entries));
    struct stat st {};
    ::stat(fx.lib->path().c_str(), &st);
    std::printf("library.json: %.1f MB\n", st.st_size / 1e6);

    // Anchor: one read and parse of the whole file, which every operation would cost uncached.
    std::vector<double> parse;
    // Median of 3 full read+parse passes: the cost a cache-less index would pay on each call.
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock_::now();
        auto text = readFile(fx.lib->path());
        auto parsed = parseLibrary(text.value);
        parse.push_back(msSince(t0));
    }
    std::printf("anchor: read + parse of library.json  %8.1f ms\n", median(parse));

    auto t0 = Clock_::now();
    // The first call loads library.json into memory; the warm loop below then runs against that
    // loaded index.
    bool first = fx.lib->has(entries[100].path);
    std::printf("has, first call (reads the file)      %8.1f ms  (%s)\n", msSince(t0), first ? "found" : "MISSING");
    std::mt19937 rng(1);
    const int N = 20000;
    t0 = Clock_::now();
    double c0 = cpuMs();
    int found = 0;
    for (int i = 0; i < N; ++i) {
        const auto& e = entries[rng() % entries.size()];
        // Odd i asks a real path and even i a path with ".other" added, so about half hit. With N
        // = 20000, `found` should be near 10,000.
        found += fx.lib->has(i % 2 ? e.path : e.path + ".other");
    }
    // Total ms ×1000 ÷ N gives microseconds per call; for example 40 ms over 20,000 calls is 2 µs.
    const double hasCpu = (cpuMs() - c0) * 1000 / N;
    double hasUs = msSince(t0) * 1000 / N;
    std::printf("has, warm                             %8.2f us   target < 50 us  (%d found; CPU %.2f us)\n", hasUs,
                found, hasCpu);

    std::vector<double> adds, addsCpu, plain;
    // The anchor writes the file as it was before any addition, so its bytes run a little behind
    // the grown library.json.
    const std::string bytes = readFile(fx.lib->path()).value;
    for (int i = 0; i < 15; ++i) {
        LibEntry e = entries[static_cast<size_t>(i)];
        // A fresh id on a copy of an existing entry, so each add is a new record and not a
        // duplicate id.
        e.id = "loc_new_" + std::to_string(i);
        t0 = Clock_::now();
        double c0 = cpuMs();
        (void)fx.lib->add(e);
        addsCpu.push_back(cpuMs() - c0);
        adds.push_back(msSince(t0));
        // Anchor: the same bytes written and synced with no index work at all.
        t0 = Clock_::now();
        (void)writeFileAtomic(root + "/anchor.json", bytes, 0600);
        plain.push_back(msSince(t0));
    }
    std::printf("add (rewrites the file, fsync)        %8.1f ms   target < 60 ms  (median of 15; CPU %.1f ms)\n",
                median(adds), median(addsCpu));
    std::printf("  anchor: atomic write + fsync of the same %.1f MB  %8.1f ms\n", bytes.size() / 1e6, median(plain));

    std::vector<double> lists, listsCpu, listsJson, listsJsonCpu, whole;
    size_t rows = 0, wireBytes = 0;
    // Rows and their JSON are timed apart to show how the cost splits. In the first pass the
    // direct answer is also checked against the rows' answer byte for byte.
    for (int i = 0; i < 5; ++i) {
        t0 = Clock_::now();
        double c0 = cpuMs();
        auto r = libraryRows(*fx.lib, {fx.dl});
        listsCpu.push_back(cpuMs() - c0);
        lists.push_back(msSince(t0));
        rows = r.size();
        t0 = Clock_::now();
        c0 = cpuMs();
        std::string wire = libRowsWireJSON(r);
        listsJsonCpu.push_back(cpuMs() - c0);
        listsJson.push_back(msSince(t0));
        wireBytes = wire.size();
        if (i == 0 && libraryWireJSON(*fx.lib, {fx.dl}) != wire)
            std::printf("  MISMATCH between the direct answer and the rows' answer\n");
    }
    // What the bound method does, call after call: the answer written straight from the index.
    for (int i = 0; i < 7; ++i) {
        t0 = Clock_::now();
        std::string direct = libraryWireJSON(*fx.lib, {fx.dl});
        whole.push_back(msSince(t0));
    }
    std::printf("Library() rows (stat of every file)   %8.1f ms  (%zu rows, median of 5; CPU %.1f ms)\n", median(lists),
                rows, median(listsCpu));
    std::printf("  + the answer's JSON text (%.1f MB)  %8.1f ms  (CPU %.1f ms)\n", wireBytes / 1e6, median(listsJson),
                median(listsJsonCpu));
    std::printf("Library() as the bound method answers %8.1f ms   target < 250 ms  (median of 7, min %.1f, max %.1f)\n",
                median(whole), *std::min_element(whole.begin(), whole.end()),
                *std::max_element(whole.begin(), whole.end()));
    {
        // Anchor: the general JSON writer over the same rows.
        auto r = libraryRows(*fx.lib, {fx.dl});
        t0 = Clock_::now();
        json arr = json::array();
        // Anchor through the general JSON type, row by row, to set against the dedicated writer's
        // time.
        for (const auto& row : r) arr.push_back(libRowToJSON(row));
        std::string wire = dumpWireJSON(arr);
        std::printf("  anchor: the same answer through the general JSON writer  %8.1f ms\n", msSince(t0));
    }
    // Another process rewrites the file: the next call reads it again.
    writeBytes(fx.lib->path(), serializeLibrary(entries));
    t0 = Clock_::now();
    auto cold = libraryRows(*fx.lib, {fx.dl});
    std::printf("Library() after an outside change     %8.1f ms  (%zu rows)\n", msSince(t0), cold.size());
    // Removes the whole fixture tree, including 50,000 empty files.
    std::filesystem::remove_all(root);
}

// ---- one page of the listing ------------------------------------------------------------------

// LibraryQuery and LibraryIds at 50,000 entries (a tenth videos, sets of 6 to 15, some hidden or
// deleted). Anchors in the same run: the whole Library() answer, which a view would otherwise
// take, and a plain scan of the same prompts with std::string::find (no lower-casing, no rows).
void benchQuery() {
    // Builds 50,000 entries with CJK, accented and Latin prompt text so that search runs over
    // mixed scripts, then times single pages and the id list.
    std::printf("\n== LibraryQuery / LibraryIds, 50,000 entries ==\n");
    const std::string root = tempRoot("query");
    Fixture fx(root);
    std::vector<LibEntry> entries;
    int setLeft = 0, setNo = 0;
    std::string group;
    for (int i = 0; i < 50000; ++i) {
        LibEntry e;
        // Ids are unique per i: 16-digit numbers starting at 1000000000000000.
        e.id = "loc_17" + std::to_string(1000000000000000 + i);
        // Timestamps 30 s apart, rising with i.
        e.ts = 1700000000 + i * 30;
        e.kind = i % 10 == 0 ? "video" : "image";
        e.model = i % 3 ? "nano-banana-2" : "gpt-image-2";
        e.prompt = "一只在窗台上晒太阳的橘猫, Golden Hour, 35mm, Café prompt " + std::to_string(i);
        e.ratio = "1:1";
        e.resolution = "2K";
        // A set opens only on a multiple of 40 with no set running, and its size is 6 + (i/40) %
        // 10, so 6..15. For example, i = 40 opens a set of 7 covering i = 40..46.
        if (setLeft == 0 && i % 40 == 0) {
            setLeft = 6 + (i / 40) % 10;
            group = "淘宝/天猫-" + std::to_string(1000 + setNo++ % 9000);
        }
        if (setLeft > 0) {
            e.group = group;
            e.label = "白底主图";
            --setLeft;
        }
        e.path = fx.dl + "/2025-01-" + std::to_string(10 + i % 20) + "/" + std::to_string(100000 + i) +
                 (e.kind == "video" ? ".mp4" : ".png");
        // Every 97th entry is hidden and every 89th deleted; i = 0 is both.
        e.hidden = i % 97 == 0;
        e.deleted = i % 89 == 0;
        if (e.deleted) e.url = "https://gw.example.com/r/" + std::to_string(i) + ".png";
        entries.push_back(std::move(e));
    }
    for (int d = 0; d < 20; ++d) std::filesystem::create_directories(fx.dl + "/2025-01-" + std::to_string(10 + d));
    // Deleted entries get no file, so the listing sees them only through their record.
    for (const auto& e : entries)
        if (!e.deleted) std::ofstream(e.path) << "";
    // Reversed so the file holds the newest entries first.
    std::reverse(entries.begin(), entries.end());
    writeBytes(fx.lib->path(), serializeLibrary(entries));
    (void)libraryWireJSON(*fx.lib, {fx.dl});  // the first read of the file, outside the figures

    LibrarySearchTexts texts;
    // Each query runs 9 times with the same search-text cache. The first run is printed beside the
    // median because it may have to fill caches the later runs reuse. Returns the median.
    auto run = [&](const char* what, const LibraryQuery& q, bool ids, double target) {
        std::vector<double> ms, cpu;
        size_t bytes = 0;
        for (int i = 0; i < 9; ++i) {
            auto t0 = Clock_::now();
            double c0 = cpuMs();
            std::string out =
                ids ? libraryIdsWireJSON(*fx.lib, {fx.dl}, q, texts) : libraryQueryWireJSON(*fx.lib, {fx.dl}, q, texts);
            cpu.push_back(cpuMs() - c0);
            ms.push_back(msSince(t0));
            bytes = out.size();
        }
        std::printf("%-44s %7.2f ms  target < %.0f ms  (median of 9, first %.1f ms; CPU %.2f ms; %zu KB)\n", what,
                    median(ms), target, ms.front(), median(cpu), bytes / 1024);
        return median(ms);
    };
    LibraryQuery page;
    page.limit = 200;
    // Offset 20,000 asks for a page deep in the list, not the first one.
    page.offset = 20000;
    // Just written, the day folders changed within the last seconds: each listing checks every
    // entry's file again. A library being browsed has settled folders (the day's folder settles
    // 5 s after its last result), and the check found nothing gone is then reused.
    run("LibraryQuery, page of 200, folders just changed", page, false, 20);
    // Six seconds is more than the 5 s it takes a day's folder to settle, so the next run reuses
    // the check.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double plainPage = run("LibraryQuery, page of 200, no search", page, false, 20);
    LibraryQuery latin = page;
    latin.offset = 0;
    latin.search = "GOLDEN hour";
    run("LibraryQuery, page of 200, search GOLDEN hour", latin, false, 20);
    LibraryQuery chinese = latin;
    chinese.search = "橘猫";
    run("LibraryQuery, page of 200, search 橘猫", chinese, false, 20);
    LibraryQuery rare = latin;
    rare.search = "prompt 4999";
    // "prompt 4999" matches prompt 4999 and prompts 49990–49999: 11 entries.
    run("LibraryQuery, page of 200, search (11 hits)", rare, false, 20);
    LibraryQuery everything;
    // An empty query with ids = true: the id list of the whole library, with its own 50 ms target.
    const double ids = run("LibraryIds, everything", everything, true, 50);

    std::vector<double> whole;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock_::now();
        std::string all = libraryWireJSON(*fx.lib, {fx.dl});
        whole.push_back(msSince(t0));
    }
    std::vector<double> scan;
    for (int i = 0; i < 9; ++i) {
        auto t0 = Clock_::now();
        size_t hits = 0;
        // Case-sensitive byte search with no rows built: the least any search over these prompts
        // can cost.
        for (const auto& e : entries) hits += e.prompt.find("Golden Hour") != std::string::npos;
        scan.push_back(msSince(t0));
        if (hits == 0) std::printf("  (no hits?)\n");
    }
    std::printf("  anchor: the whole Library() answer          %7.1f ms  (page of 200 is %.3fx of it; ids %.3fx)\n",
                median(whole), plainPage / median(whole), ids / median(whole));
    std::printf("  anchor: plain find over 50,000 prompts      %7.2f ms\n", median(scan));
    std::filesystem::remove_all(root);
}

// ---- thumbnails -----------------------------------------------------------------------------

void benchThumbs() {
    // Times a cold /localthumb on a 4000×3000 JPEG against vipsthumbnail and ImageMagick, then a
    // 200-file mixed batch, both serially and in parallel.
    std::printf("\n== thumbnails ==\n");
    const std::string root = tempRoot("thumbs");
    Fixture fx(root);
    const std::string big = fx.dl + "/big.jpg";
    writeBytes(big, encodeJPEG(photo(4000, 3000, 3, 1), 90).value);
    const std::string out = root + "/out";
    std::filesystem::create_directories(out);

    std::vector<double> ours, oursCpu, vips, vipsCpu, magick, magickCpu;
    for (int i = 0; i < 7; ++i) {
        // Clearing the cache before each round makes every request build its thumbnail from
        // scratch.
        std::filesystem::remove_all(fx.thumbs->dir());
        auto t0 = Clock_::now();
        double c0 = cpuMs();
        RouteResponse r = fx.get("/localthumb?p=" + escapeQueryComponent(big));
        oursCpu.push_back(cpuMs() - c0);
        ours.push_back(msSince(t0));
        // Checks status and type, so a fast error answer does not pass as a fast thumbnail.
        if (r.status != 200 || r.headers["Content-Type"] != "image/jpeg")
            std::printf("unexpected answer %d\n", r.status);
        double cpu = 0;
        // Missing tools leave their vectors empty; median then gives 0, and the printed ratio is
        // not a real figure.
        if (have("vipsthumbnail")) {
            vips.push_back(timeCommand("vipsthumbnail " + big + " -s 800 -o " + out + "/v.jpg[Q=85]", &cpu));
            vipsCpu.push_back(cpu);
        }
        if (have("convert")) {
            magick.push_back(timeCommand("convert " + big + " -thumbnail 800x800 -quality 85 " + out + "/m.jpg", &cpu));
            magickCpu.push_back(cpu);
        }
    }
    std::printf("cold 4000x3000 JPEG -> 800x600 (median of 7)\n");
    std::printf("  /localthumb                %8.1f ms  (CPU %.1f ms)\n", median(ours), median(oursCpu));
    std::printf("  vipsthumbnail              %8.1f ms  (CPU %.1f ms)  ratio %.2f (target <= 1.5)\n", median(vips),
                median(vipsCpu), median(ours) / median(vips));
    std::printf("  convert -thumbnail         %8.1f ms  (CPU %.1f ms)  ratio %.2f (target < 1)\n", median(magick),
                median(magickCpu), median(ours) / median(magick));

    // 200 mixed sources: JPEG photos, PNG with alpha, WebP.
    const std::string jpg = encodeJPEG(photo(3000, 2000, 3, 2), 90).value;
    const std::string png = encodePNG(photo(1600, 1200, 4, 3)).value;
    const std::string wbp = webp(photo(2000, 1500, 3, 4));
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        // i % 4: 0 is PNG and 1 is WebP, while 2 and 3 are JPEG. That gives 50 PNG, 50 WebP and
        // 100 JPEG.
        const char* ext = i % 4 == 0 ? ".png" : i % 4 == 1 ? ".webp" : ".jpg";
        std::string f = fx.dl + "/batch/s" + std::to_string(i) + ext;
        writeBytes(f, i % 4 == 0 ? png : i % 4 == 1 ? wbp : jpg);
        files.push_back(f);
    }
    // A space-separated argument list so each outside tool handles all 200 files in one process.
    std::string list;
    for (const auto& f : files) list += " " + f;
    // Cleared again between the serial and the parallel pass, so both start cold.
    std::filesystem::remove_all(fx.thumbs->dir());
    auto t0 = Clock_::now();
    double c0 = cpuMs();
    for (const auto& f : files) (void)fx.get("/localthumb?p=" + escapeQueryComponent(f));
    double seq = msSince(t0), seqCpu = cpuMs() - c0;
    std::filesystem::remove_all(fx.thumbs->dir());
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    t0 = Clock_::now();
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> ts;
        // Twice as many threads as cores. Each takes the next index from the shared counter until
        // all 200 are handed out, so no file is done twice.
        for (unsigned k = 0; k < cores * 2; ++k)
            ts.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < files.size();)
                    (void)fx.get("/localthumb?p=" + escapeQueryComponent(files[i]));
            });
        for (auto& t : ts) t.join();
    }
    double par = msSince(t0);
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    double vCpu = 0, mCpu = 0;
    double v =
        have("vipsthumbnail") ? timeCommand("vipsthumbnail -s 800 -o " + out + "/%s.jpg[Q=85]" + list, &vCpu) : -1;
    double m = have("mogrify")
                   ? timeCommand("mogrify -path " + out + " -format jpg -thumbnail 800x800 -quality 85" + list, &mCpu)
                   : -1;
    std::printf("batch of 200 (100 JPEG 3000x2000, 50 PNG 1600x1200 with alpha, 50 WebP 2000x1500)\n");
    std::printf("  /localthumb, one at a time %8.0f ms  (CPU %.0f ms)\n", seq, seqCpu);
    // peakMaking reports the most thumbnails the cache was building at one time during the run.
    std::printf("  /localthumb, %u requests at once (%u cores) %8.0f ms, peak %d made at once\n", cores * 2, cores, par,
                fx.thumbs->peakMaking());
    std::printf("  vipsthumbnail (one process) %7.0f ms  (CPU %.0f ms)  ratio %.2f (one at a time)\n", v, vCpu,
                seq / v);
    std::printf("  mogrify -thumbnail          %7.0f ms  (CPU %.0f ms)  ratio %.2f\n", m, mCpu, seq / m);
    std::filesystem::remove_all(root);
}

// ---- serving --------------------------------------------------------------------------------

struct WrkResult {
    // Latencies are in milliseconds, whatever unit wrk printed.
    double rps = 0, p50 = 0, p99 = 0;
    long failed = 0;  // answers that were not 2xx/3xx: a run full of 404s measures nothing
};

// Runs wrk with a Lua script; parses requests/s and the latency percentiles.
WrkResult runWrk(const std::string& args) {
    WrkResult r;
    // stderr is merged in so wrk's errors show up in the lines this reads.
    std::string cmd = "wrk " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[512];
    // Turns wrk's unit suffix into ms: "us" ÷1000 and "s" ×1000, while "ms" stays as it is.
    auto toMs = [](double v, const char* unit) {
        std::string u = unit;
        return u == "us" ? v / 1000 : u == "s" ? v * 1000 : v;
    };
    while (std::fgets(line, sizeof line, p)) {
        double v;
        char unit[8];
        if (std::sscanf(line, "Requests/sec: %lf", &v) == 1) r.rps = v;
        // Matches wrk's --latency lines such as "     50%    1.23ms": %lf takes the number and %7s
        // the unit that follows it.
        if (std::sscanf(line, " 50%% %lf%7s", &v, unit) == 2) r.p50 = toMs(v, unit);
        if (std::sscanf(line, " 99%% %lf%7s", &v, unit) == 2) r.p99 = toMs(v, unit);
        long n;
        // wrk prints this line only when some answers fell outside 2xx/3xx, so `failed` stays 0
        // otherwise.
        if (std::sscanf(line, " Non-2xx or 3xx responses: %ld", &n) == 1) r.failed = n;
    }
    if (r.failed > 0) std::printf("  !! %ld answers were not 2xx/3xx (wrk %s)\n", r.failed, args.c_str());
    ::pclose(p);
    return r;
}

// A thread for every connection, as the program's own server does.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    // Starts a thread for each accepted connection at once, with no pool or limit; the thread is
    // kept so shutdown can join it.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        threads_.emplace_back(std::move(fn));
    }
    void shutdown() override {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mu_);
            // Swaps the list out under the lock and joins outside it, so a thread still running
            // never waits on the lock the joiner holds.
            all.swap(threads_);
        }
        for (auto& t : all) t.join();
    }

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

// Compares the program's HTTP server with nginx and with plain cpp-httplib on warm thumbnails,
// then random video ranges, then thumbnail latency while video is playing. It needs both wrk and
// nginx.
void benchServe() {
    std::printf("\n== serving ==\n");
    if (!have("wrk") || !have("nginx")) {
        std::printf("wrk or nginx missing: skipped\n");
        return;
    }
    const std::string root = tempRoot("serve");
    Fixture fx(root);
    // 200 warm thumbnails and a 1 GiB video.
    std::vector<std::string> thumbs;
    // One encoded JPEG is reused for all 200 files; each request below then leaves a warm
    // thumbnail in the cache.
    const std::string jpg = encodeJPEG(photo(1200, 900, 3, 5), 90).value;
    for (int i = 0; i < 200; ++i) {
        std::string f = fx.dl + "/t/s" + std::to_string(i) + ".jpg";
        writeBytes(f, jpg);
        thumbs.push_back(f);
        (void)fx.get("/localthumb?p=" + escapeQueryComponent(f));
    }
    const std::string video = fx.dl + "/film.mp4";
    {
        std::ofstream v(video, std::ios::binary);
        // A single 1 MiB chunk of seeded random bytes, written 1024 times: 1 GiB of data that does
        // not compress.
        std::string chunk(1 << 20, '\0');
        std::minstd_rand rng(9);
        for (auto& c : chunk) c = static_cast<char>(rng());
        for (int i = 0; i < 1024; ++i) v.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // The handler alone, without HTTP: what the route itself costs per warm thumbnail.
    {
        // 20,000 requests cycling over the 200 warm thumbnails; only this thread's CPU counts,
        // reported as µs per request.
        const int N = 20000;
        const double c0 = cpuMs();
        for (int i = 0; i < N; ++i)
            (void)fx.get("/localthumb?p=" + escapeQueryComponent(thumbs[static_cast<size_t>(i) % thumbs.size()]));
        std::printf("handler alone, warm thumbnail: %.1f us CPU a request\n", (cpuMs() - c0) * 1000 / N);
    }
    // nginx serves the same files: the thumbnail cache and the video.
    const int nginxPort = 28431;
    const std::string conf = root + "/nginx.conf";
    // Run as root, nginx's workers drop to an account that cannot read our private folders.
    const std::string nginxUser = ::geteuid() == 0 ? "user root; " : "";
    // One worker per core, no access log and sendfile on: /thumbs/ maps to the cache folder and
    // /dl/ to the download folder.
    writeBytes(conf, nginxUser + "daemon off; worker_processes " + std::to_string(std::thread::hardware_concurrency()) +
                         "; pid " + root + "/nginx.pid; error_log " + root +
                         "/nginx.err;\n"
                         "events { worker_connections 1024; }\n"
                         "http { access_log off; sendfile on; server { listen 127.0.0.1:" +
                         std::to_string(nginxPort) + "; location /thumbs/ { alias " + fx.thumbs->dir() +
                         "/; } location /dl/ { alias " + fx.dl + "/; } } }\n");
    pid_t ng = ::fork();
    if (ng == 0) {
        ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", root.c_str(), nullptr);
        _exit(127);
    }
    Bridge bridge;
    ServerOptions so;
    so.bridge = &bridge;
    so.routes = fx.handler;
    // Starts the program's own server with the fixture's route handler and an empty bridge;
    // requests need its bearer token.
    auto server = Server::start(so);
    if (!server.ok()) {
        std::printf("server did not start: %s\n", server.err.text().c_str());
        return;
    }
    const int port = server.value->port();
    const std::string auth = "Authorization: Bearer " + server.value->token();
    // Gives nginx and the server half a second to start listening before wrk connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Lua: cycle through the thumbnail URLs; random 1 MiB ranges of the video.
    std::string oursThumbs = "paths = {", nginxThumbs = "paths = {";
    for (const auto& t : thumbs) {
        oursThumbs += "\"/localthumb?p=" + escapeQueryComponent(t) + "\",";
        struct stat st {};
        ::stat(t.c_str(), &st);
        // The source's modification time in nanoseconds; thumbCachePath uses it with the source
        // path to name the cache file /localthumb produced, so nginx serves the very same bytes.
        const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        nginxThumbs +=
            "\"/thumbs/" + std::filesystem::path(thumbCachePath(fx.thumbs->dir(), t, ns)).filename().string() + "\",";
    }
    size_t thumbBytes = 0;
    // Largest cached thumbnail, used only for the "~KB each" label.
    for (const auto& entry : std::filesystem::directory_iterator(fx.thumbs->dir()))
        if (entry.is_regular_file()) thumbBytes = std::max<size_t>(thumbBytes, entry.file_size());
    const std::string cycle =
        "}\ni = 0\nrequest = function() i = i % #paths + 1 return wrk.format(nil, paths[i]) end\n";
    writeBytes(root + "/ours_thumbs.lua", oursThumbs + cycle);
    writeBytes(root + "/nginx_thumbs.lua", nginxThumbs + cycle);
    const std::string ranges =
        "math.randomseed(7)\nrequest = function() local s = math.random(0, 1023) * 1048576 "
        "wrk.headers[\"Range\"] = \"bytes=\" .. s .. \"-\" .. (s + 1048575) return wrk.format(nil, path) end\n";
    writeBytes(root + "/ours_video.lua", "path = \"/local?p=" + escapeQueryComponent(video) + "\"\n" + ranges);
    writeBytes(root + "/nginx_video.lua", "path = \"/dl/film.mp4\"\n" + ranges);

    // Anchor for the HTTP library itself: the same server library with a thread per connection,
    // answering every request with the cached file read whole, with no checks at all.
    httplib::Server bare;
    // Uses one thread per connection instead of cpp-httplib's pool, matching the program's own
    // server.
    bare.new_task_queue = [] { return new ThreadPerConnection(); };
    bare.set_tcp_nodelay(true);
    bare.set_keep_alive_max_count(1000);
    const std::string thumbDir = fx.thumbs->dir();
    // Only hex names ending in .jpg match; a file that cannot be read gets 404, which wrk reports
    // as failed.
    bare.Get("/thumbs/([0-9a-f]+\\.jpg)", [&thumbDir](const httplib::Request& req, httplib::Response& res) {
        auto bytes = readFile(thumbDir + "/" + std::string(req.matches[1]));
        if (!bytes.ok()) {
            res.status = 404;
            return;
        }
        res.set_content(std::move(bytes.value), "image/jpeg");
    });
    // An ephemeral port on loopback; listening runs on its own thread until stop().
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareThread([&bare] { bare.listen_after_bind(); });

    const std::string ours = "http://127.0.0.1:" + std::to_string(port);
    const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort);
    // The machine's speed drifts from minute to minute: short rounds that take turns, and the
    // median of the rounds' ratios.
    const std::string common = " -t2 -c32 -d4s --latency ";
    std::vector<double> ratios, bareRatios;
    WrkResult a, b, bareRun;
    std::printf("warm thumbnails (~%zu KB each), 32 connections, 5 rounds of 4 s each, taking turns\n",
                thumbBytes / 1000);
    for (int round = 0; round < 5; ++round) {
        a = runWrk(common + "-H '" + auth + "' -s " + root + "/ours_thumbs.lua " + ours);
        b = runWrk(common + "-s " + root + "/nginx_thumbs.lua " + theirs);
        bareRun = runWrk(common + "-s " + root + "/nginx_thumbs.lua http://127.0.0.1:" + std::to_string(barePort));
        // Each round's ratio comes from runs a few seconds apart, so drift in the machine's speed
        // affects both sides of it.
        ratios.push_back(a.rps / b.rps);
        bareRatios.push_back(bareRun.rps / b.rps);
        std::printf(
            "  round %d: ours %6.0f req/s (p50 %.2f ms, p99 %.2f ms), nginx %6.0f, HTTP library alone %6.0f; ratio "
            "%.2f\n",
            round + 1, a.rps, a.p50, a.p99, b.rps, bareRun.rps, a.rps / b.rps);
    }
    // stop() ends listen_after_bind, so the join returns and the per-connection threads are joined
    // at shutdown.
    bare.stop();
    bareThread.join();
    std::printf("  ours / nginx: median %.2f (min %.2f, max %.2f)   target >= 0.5\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf(
        "  anchor, the old server's HTTP library alone (cpp-httplib, no checks, file read whole) / nginx: median "
        "%.2f\n",
        median(bareRatios));

    // RSS of this process, where the server runs, taken around the video run to show what serving
    // ranges holds in memory.
    const long rssBefore = rssKiB();
    WrkResult c = runWrk(" -t2 -c8 -d10s --latency -H '" + auth + "' -s " + root + "/ours_video.lua " + ours);
    const long rssAfter = rssKiB();
    WrkResult d = runWrk(" -t2 -c8 -d10s --latency -s " + root + "/nginx_video.lua " + theirs);
    std::printf("random 1 MiB ranges of a 1 GiB video, 8 connections, 10 s\n");
    std::printf("  ours   %9.0f req/s (%.0f MB/s)  p50 %6.2f ms  p99 %6.2f ms  RSS %ld -> %ld KiB\n", c.rps,
                c.rps * 1.048576, c.p50, c.p99, rssBefore, rssAfter);
    std::printf("  nginx  %9.0f req/s (%.0f MB/s)  p50 %6.2f ms  p99 %6.2f ms\n", d.rps, d.rps * 1.048576, d.p50,
                d.p99);

    // Thumbnail latency while four video streams play.
    WrkResult idle = runWrk(" -t1 -c1 -d5s --latency -H '" + auth + "' -s " + root + "/ours_thumbs.lua " + ours);
    // A child shell runs four video connections for 8 s in the background while this thread
    // measures thumbnails.
    pid_t streams = ::fork();
    if (streams == 0) {
        std::string cmd =
            "wrk -t2 -c4 -d8s -H '" + auth + "' -s " + root + "/ours_video.lua " + ours + " >/dev/null 2>&1";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    // One second for the streams to get going; the 5 s measurement that follows still ends inside
    // their 8 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    WrkResult busy = runWrk(" -t1 -c1 -d5s --latency -H '" + auth + "' -s " + root + "/ours_thumbs.lua " + ours);
    ::waitpid(streams, nullptr, 0);
    std::printf(
        "thumbnail latency, one connection: alone p50 %.2f ms p99 %.2f ms; with 4 video streams p50 %.2f ms p99 %.2f "
        "ms\n",
        idle.p50, idle.p99, busy.p50, busy.p99);

    ::kill(ng, SIGTERM);
    ::waitpid(ng, nullptr, 0);
    // Resetting the handle shuts the program's server down before its folder is removed.
    server.value.reset();
    std::filesystem::remove_all(root);
}

}  // namespace

// ---- the view at scale ------------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
    // Indexes at p × size with the fraction dropped. For example, 39 keystrokes at p = 0.95 give
    // index 37 (37.05), the 38th smallest; 24 toggles give index 22. An empty vector gives 0.
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Peak resident memory of this process in KiB, from the VmHWM line; 0 when it is missing.
long peakRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// On Linux, writing 5 to clear_refs resets VmHWM to the current RSS, so the next peakRssKiB covers
// only what follows.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One library of `n` entries and what the view asks of it. The entries' folders do not exist
// (an unplugged drive), so no listing prunes them and the figures are the index's own.
struct ScaleFigures {
    // Wall-clock figures in ms.
    double readMs = 0, openMs = 0, searchP95 = 0, filterP95 = 0, sortColdMs = 0, sortWarmMs = 0;
    // The same on the calling thread's CPU clock: the machine the figures come from may be busy.
    double openCpu = 0, searchCpuP95 = 0, filterCpuP95 = 0, sortColdCpu = 0, sortWarmCpu = 0;
    // The addition and its disk floor are medians of 7, while batchMs is the whole batch of 100.
    double addMs = 0, floorMs = 0, batchMs = 0;
    // indexKiB is RSS growth from loading the index, textsKiB is growth during the keystroke runs,
    // and batchPeakKiB is VmHWM after the batch.
    long indexKiB = 0, textsKiB = 0, batchPeakKiB = 0;
    size_t fileBytes = 0;
};

// Times, for one library of `n` entries, the read at start, the first page, keystrokes, filters,
// sorts and additions, with the memory each adds.
ScaleFigures measureScale(int n) {
    const std::string root = tempRoot("scale");
    const std::string gone = root + "/unplugged";
    std::vector<LibEntry> entries = bigLibrary(gone, n);
    for (size_t i = 0; i < entries.size(); ++i)
        if (i % 20 == 0) entries[i].fav = true;
    const std::string path = root + "/library.json";
    writeBytes(path, serializeLibrary(entries));
    ScaleFigures f;
    f.fileBytes = std::filesystem::file_size(path);
    // The generated entries are freed before the RSS baseline, so their memory does not count
    // toward the index's.
    entries.clear();
    entries.shrink_to_fit();

    const long rss0 = rssKiB();
    LibIndex lib(path);
    LibrarySearchTexts texts;
    const std::vector<std::string> folders{gone};
    // Takes the query by value and forces facets and a page of 200 on that copy; all calls share
    // one search-text cache.
    auto ask = [&](LibraryQuery q) {
        q.facets = true;
        q.limit = 200;
        return libraryQueryWireJSON(lib, folders, q, texts);
    };
    // The program reads the index on a thread of its own at start; the view opens afterwards.
    auto r0 = Clock_::now();
    (void)lib.has("/nothing");
    f.readMs = msSince(r0);
    f.indexKiB = rssKiB() - rss0;
    auto t0 = Clock_::now();
    double c0 = cpuMs();
    // An empty query: the view as first opened, newest first with no filter.
    std::string first = ask({});
    f.openCpu = cpuMs() - c0;
    f.openMs = msSince(t0);

    // Keystrokes as typed, each asked once the last answered.
    std::vector<double> keys, keysCpu;
    const long rss1 = rssKiB();
    for (int round = 0; round < 3; ++round) {
        // 13 inputs × 3 rounds = 39 keystrokes, growing as a user types and ending with a term
        // that has no match.
        for (const char* typed : {"橘", "橘猫", "橘猫 g", "橘猫 go", "golden", "golden hour", "prompt 1", "prompt 12",
                                  "prompt 123", "prompt 1234", "model-3", "group 7", "没有这个词"}) {
            LibraryQuery q;
            q.search = typed;
            auto k0 = Clock_::now();
            const double kc = cpuMs();
            (void)ask(q);
            keysCpu.push_back(cpuMs() - kc);
            keys.push_back(msSince(k0));
        }
    }
    // Growth of RSS across the keystrokes, which counts search texts the cache built and kept.
    f.textsKiB = rssKiB() - rss1;
    f.searchP95 = percentile(keys, 0.95);
    f.searchCpuP95 = percentile(keysCpu, 0.95);

    // Chips toggled on and off, one at a time and together.
    std::vector<double> chips, chipsCpu;
    for (int round = 0; round < 3; ++round) {
        LibraryQuery q;
        // Chips pile up over steps 0–5, step 6 turns favourites back off, and step 7 clears
        // everything: 8 toggles × 3 rounds = 24.
        for (int step = 0; step < 8; ++step) {
            switch (step) {
                case 0:
                    q.favOnly = true;
                    break;
                case 1:
                    q.model = "model-3";
                    break;
                case 2:
                    q.kind = "video";
                    break;
                case 3:
                    // A lower time bound halfway through the count, taken as seconds past
                    // 1700000000.
                    q.from = 1700000000 + n / 2;
                    break;
                case 4:
                    q.shown = LibraryShown::All;
                    break;
                case 5:
                    q.group = "group 7";
                    break;
                case 6:
                    q.favOnly = false;
                    break;
                default:
                    q = LibraryQuery();
                    break;
            }
            auto t1 = Clock_::now();
            const double cc = cpuMs();
            (void)ask(q);
            chipsCpu.push_back(cpuMs() - cc);
            chips.push_back(msSince(t1));
        }
    }
    f.filterP95 = percentile(chips, 0.95);
    f.filterCpuP95 = percentile(chipsCpu, 0.95);

    LibraryQuery byPrompt;
    byPrompt.sort = LibrarySort::PromptAZ;
    // The first PromptAZ is timed apart, since it may have to build an order the later sorts
    // reuse.
    auto s0 = Clock_::now();
    const double sc = cpuMs();
    (void)ask(byPrompt);
    f.sortColdCpu = cpuMs() - sc;
    f.sortColdMs = msSince(s0);
    std::vector<double> warm, warmCpu;
    // Warm sorts include PromptAZ twice; the slowest of the four is reported.
    for (LibrarySort s : {LibrarySort::Oldest, LibrarySort::PromptAZ, LibrarySort::Newest, LibrarySort::PromptAZ}) {
        LibraryQuery q;
        q.sort = s;
        auto w0 = Clock_::now();
        const double wc = cpuMs();
        (void)ask(q);
        warmCpu.push_back(cpuMs() - wc);
        warm.push_back(msSince(w0));
    }
    f.sortWarmMs = *std::max_element(warm.begin(), warm.end());
    f.sortWarmCpu = *std::max_element(warmCpu.begin(), warmCpu.end());

    // One addition against the disk floor: the same file's bytes written atomically.
    std::vector<double> adds, floors;
    RealClock clock;
    for (int i = 0; i < 7; ++i) {
        // libEntryFor builds an entry for the given path and URL from the request fields and the
        // clock's time.
        LibEntry e = libEntryFor(gone + "/new/" + std::to_string(i) + ".png", "https://gw.example.com/r/new.png",
                                 {"image", "model-1", "新的一张", "1:1", "2K", "", "", ""}, clock);
        auto a0 = Clock_::now();
        (void)lib.add(e);
        adds.push_back(msSince(a0));
        // Read anew after each addition, so the floor writes as many bytes as the add just wrote.
        const std::string bytes = readFile(path).value;
        auto f0 = Clock_::now();
        (void)writeFileAtomic(root + "/floor.json", bytes, 0600);
        floors.push_back(msSince(f0));
    }
    f.addMs = median(adds);
    f.floorMs = median(floors);

    // A batch of 100 results recorded one by one, as the generation jobs do.
    resetPeakRss();
    auto b0 = Clock_::now();
    for (int i = 0; i < 100; ++i) {
        LibEntry e = libEntryFor(gone + "/batch/" + std::to_string(i) + ".png", "",
                                 {"image", "model-2", "批量", "1:1", "2K", "", "", ""}, clock);
        (void)lib.add(e);
    }
    f.batchMs = msSince(b0);
    f.batchPeakKiB = peakRssKiB();
    std::filesystem::remove_all(root);
    return f;
}

// Deleting `count` files of a library of `n` entries through the trash (a private one), the
// index written once; and the same started again and cancelled after 300 ms.
struct DeleteFigures {
    double ms = 0, cancelStopMs = 0, cancelReturnMs = 0;
    int64_t recycled = 0, permanent = 0, doneBeforeCancel = 0;
    uint64_t rewrites = 0;
};

// Times one bulk delete of `count` files in a library of `n`, counting index rewrites. Then it
// starts a second delete of up to `count` more and cancels it after 300 ms, measuring how soon the
// work and the call stop.
DeleteFigures measureBulkDelete(int n, int count) {
    const std::string root = tempRoot("bulkdel");
    const std::string dl = root + "/dl";
    std::vector<LibEntry> entries = bigLibrary(dl, n);
    std::vector<std::string> paths;
    // Files exist only for the first min(2·count, n) entries: the first half goes to the timed
    // delete and the rest to the cancelled one.
    for (int i = 0; i < count * 2 && i < n; ++i) {
        writeBytes(entries[i].path, "x");
        paths.push_back(entries[i].path);
    }
    const std::string path = root + "/library.json";
    writeBytes(path, serializeLibrary(entries));
    entries.clear();
    LibIndex lib(path);
    (void)lib.snapshot();
    // Static, so both calls of this function share one trash object made on the first call.
    static std::shared_ptr<Trash> trash = makeGioTrash();
    auto run = [&](const std::vector<std::string>& some, std::atomic<bool>& cancel, DeleteFigures& f,
                   std::atomic<int64_t>& handled) {
        DeleteDeps d;
        // Every path is allowed, so the figures show deletion and index work with no permission
        // checks.
        d.allowed = [](const std::string&) { return true; };
        d.trash = trash.get();
        d.markDeleted = [&](const std::map<std::string, std::string>& g) { (void)lib.markDeleted(g); };
        d.cancelled = [&] { return cancel.load(); };
        // Stores the running count each time it is reported; the cancel loop watches it.
        d.progress = [&](int64_t done, int64_t) { handled = done; };
        auto r = deleteFiles(some, d);
        f.recycled = r.value.recycled;
        f.permanent = r.value.permanent;
        return r.value;
    };
    DeleteFigures f;
    std::vector<std::string> first(paths.begin(), paths.begin() + std::min<size_t>(count, paths.size()));
    std::atomic<bool> never{false};
    std::atomic<int64_t> handled{0};
    const uint64_t w0 = lib.rewrites();
    auto t0 = Clock_::now();
    (void)run(first, never, f, handled);
    f.ms = msSince(t0);
    // The difference in the index's rewrite counter over the first delete; the target is one
    // rewrite.
    f.rewrites = lib.rewrites() - w0;

    // The remaining paths, those beyond the first `count`.
    std::vector<std::string> second(paths.begin() + first.size(), paths.end());
    std::atomic<bool> cancel{false};
    std::atomic<int64_t> at{0};
    DeleteFigures g;
    Clock_::time_point stopped{};
    std::thread worker([&] {
        (void)run(second, cancel, g, at);
        stopped = Clock_::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto c0 = Clock_::now();
    cancel = true;
    // The loop stops at the next file: the count stops moving.
    int64_t seen = at.load();
    Clock_::time_point settled = Clock_::now();
    // Polls every 1 ms. It stops once the count has stayed the same for 50 ms, or once the worker
    // has set `stopped`.
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t now = at.load();
        if (now != seen) {
            seen = now;
            settled = Clock_::now();
        }
        if (Clock_::now() - settled > std::chrono::milliseconds(50) || stopped != Clock_::time_point{}) break;
    }
    worker.join();
    // `settled` is the last moment the count was seen moving after the cancel, so this is how long
    // the loop kept handling files.
    f.cancelStopMs = std::chrono::duration<double, std::milli>(settled - c0).count();
    // Measured after the join: from the cancel to deleteFiles returning, which includes its final
    // index write.
    f.cancelReturnMs = std::chrono::duration<double, std::milli>(stopped - c0).count();
    f.doneBeforeCancel = seen;
    std::filesystem::remove_all(root);
    return f;
}

// Measures the view at 1,000 and 200,000 entries and prints each figure beside the small library
// as its anchor, then the bulk deletes at both sizes.
void benchScale() {
    std::printf("\n== the library view at 200,000 entries, the 1,000-entry library as the anchor ==\n");
    // A private trash: the benchmark never fills the user's.
    const std::string xdg = tempRoot("xdg");
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    // The small library runs first, and each library gets its own temporary folder, which is
    // removed afterwards.
    const ScaleFigures a = measureScale(1000);
    const ScaleFigures b = measureScale(200000);
    auto row = [](const char* what, double big, double anchor, const char* target) {
        std::printf("%-44s %9.2f ms   anchor %8.2f ms   ratio %6.2f   target %s\n", what, big, anchor,
                    anchor > 0 ? big / anchor : 0, target);
    };
    auto cpu = [](double big, double anchor) {
        std::printf("  %-42s %9.2f ms   anchor %8.2f ms\n", "(CPU of the calling thread)", big, anchor);
    };
    std::printf("load average at the start: %.1f\n", [] {
        double l[1] = {0};
        // One-minute load average, or -1 when getloadavg fails; a high value warns that wall times
        // include other work.
        return getloadavg(l, 1) == 1 ? l[0] : -1;
    }());
    std::printf("library.json: %.1f MB at 200,000, %.2f MB at 1,000\n", b.fileBytes / 1e6, a.fileBytes / 1e6);
    row("index read at start (its own thread)", b.readMs, a.readMs, "(before the view opens)");
    row("open: first page of 200 with facets", b.openMs, a.openMs, "< 300 ms and <= 1.5x anchor");
    cpu(b.openCpu, a.openCpu);
    row("search keystroke, p95 (39 keystrokes)", b.searchP95, a.searchP95, "< 100 ms");
    cpu(b.searchCpuP95, a.searchCpuP95);
    row("filter chip toggled, p95 (24 toggles)", b.filterP95, a.filterP95, "< 100 ms");
    cpu(b.filterCpuP95, a.filterCpuP95);
    row("sort change: prompt A-Z, first time", b.sortColdMs, a.sortColdMs, "< 200 ms");
    cpu(b.sortColdCpu, a.sortColdCpu);
    row("sort change: any, afterwards (max)", b.sortWarmMs, a.sortWarmMs, "< 200 ms");
    cpu(b.sortWarmCpu, a.sortWarmCpu);
    row("add one result", b.addMs, a.addMs, "<= 1.3x disk floor");
    std::printf(
        "  disk floor (same file, atomic write)       %9.2f ms   anchor %8.2f ms   add/floor %.2f (anchor %.2f)\n",
        b.floorMs, a.floorMs, b.addMs / b.floorMs, a.addMs / a.floorMs);
    row("batch of 100 additions", b.batchMs, a.batchMs, "<= 1.5x the same into an empty library");
    std::printf("  peak resident during the batch             %9.1f MB   anchor %8.1f MB   target < 250 MB\n",
                b.batchPeakKiB / 1024.0, a.batchPeakKiB / 1024.0);
    std::printf(
        "index in memory: %.1f MB at 200,000 = %.0f bytes per entry (anchor %.2f MB); search texts %.1f MB more"
        "   target < 250 MB\n",
        b.indexKiB / 1024.0, b.indexKiB * 1024.0 / 200000, a.indexKiB / 1024.0, b.textsKiB / 1024.0);

    // 500 of 1,000 and 20,000 of 200,000 delete the same half of each library, so per-file times
    // compare directly.
    const DeleteFigures d1 = measureBulkDelete(1000, 500);
    const DeleteFigures d2 = measureBulkDelete(200000, 20000);
    std::printf(
        "bulk delete of 20,000 in 200,000: %8.0f ms (%lld recycled, %lld permanent), index rewrites %llu"
        "   target < 30 s, one rewrite\n",
        d2.ms, (long long)d2.recycled, (long long)d2.permanent, (unsigned long long)d2.rewrites);
    std::printf(
        "  anchor: 500 in 1,000:           %8.0f ms (%lld recycled, %lld permanent), index rewrites %llu;"
        " per file %.2f ms vs %.2f ms\n",
        d1.ms, (long long)d1.recycled, (long long)d1.permanent, (unsigned long long)d1.rewrites, d2.ms / 20000,
        d1.ms / 500);
    std::printf(
        "cancel during the next 20,000: loop stopped %.1f ms after the cancel (after %lld files), call returned"
        " %.1f ms after it (the index write included)   target < 200 ms; anchor (1,000): %.1f / %.1f ms\n",
        d2.cancelStopMs, (long long)d2.doneBeforeCancel, d2.cancelReturnMs, d1.cancelStopMs, d1.cancelReturnMs);
    std::filesystem::remove_all(xdg);
}

int main(int argc, char** argv) {
    std::vector<std::string> parts(argv + 1, argv + argc);
    // With no names given every part counts as wanted; otherwise only the parts named.
    auto want = [&](const char* p) { return parts.empty() || std::find(parts.begin(), parts.end(), p) != parts.end(); };
    // The core count sets the thumbnail test's thread count and nginx's worker count.
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
    if (want("index")) benchIndex();
    if (want("query")) benchQuery();
    if (want("thumbs")) benchThumbs();
    if (want("serve")) benchServe();
    // Minutes of disk work: only when named.
    if (std::find(parts.begin(), parts.end(), "scale") != parts.end()) benchScale();
    return 0;
}

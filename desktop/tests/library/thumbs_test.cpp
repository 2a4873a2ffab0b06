/*
 * Tests the thumbnail pipeline from five angles: the size arithmetic, thumbnails encoded from raw
 * image bytes, the pixel content of the decoded canvas, the cache and snapshot file names, and the
 * concurrency rules of ThumbCache. Canvas tests check the scaler against values worked out by hand
 * and against ImageMagick's Catmull-Rom resize, run as a subprocess. Cache tests start several
 * threads at once with a barrier so their makeAndStore calls race. setWhileMaking installs a hook
 * that runs during each make, and the tests use it to hold makers inside or to make one throw.
 * made() and peakMaking() are read only after every thread has joined.
 */
#include "library/thumbs.h"

#include "base/digest.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures/media.h"
#include "pictures/imagescale.h"
#include "base/paths.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::jpegBytes;
using testing::pngBytes;
using testing::syntheticPhoto;
using testing::TempDir;

// One large photograph for the whole suite: making it takes a while.
const std::string& bigJpeg() {
    // A function-local static is initialised once, and C++ makes that initialisation thread-safe,
    // so every test shares one 4000x3000 encode at quality 90.
    static const std::string bytes = jpegBytes(syntheticPhoto(4000, 3000), 90);
    return bytes;
}

// The failure is an EXPECT, not an ASSERT, so the calling test goes on and its own size checks
// report the mismatch.
ImageHeader headerOf(const std::string& bytes) {
    auto h = readImageHeader(bytes);
    EXPECT_TRUE(h.ok()) << h.err.text();
    return h.value;
}

TEST(ThumbSize, LongerEdgeBecomes800) {
    struct Case {
        int w, h, tw, th;
    };
    // Worked case: for 1024x1536 the longer edge 1536 becomes 800 and the width becomes
    // 1024*800/1536 = 533.3, truncated to 533. 640x480 and 800x10 stay as they are, so pictures
    // already inside the edge are never enlarged. 1x5000 keeps its width of 1 instead of rounding
    // to 0.
    for (const Case& c :
         {Case{4000, 3000, 800, 600}, Case{1024, 1536, 533, 800}, Case{640, 480, 640, 480}, Case{1, 5000, 1, 800},
          Case{5000, 1, 800, 1}, Case{801, 801, 800, 800}, Case{800, 10, 800, 10}, Case{3000, 2000, 800, 533}}) {
        Size s = thumbSize(c.w, c.h, kThumbEdge);
        EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h;
    }
    struct Fit {
        int w, h, tw, th;
    };
    // The same rule with a 2048 edge: 4000x3000 becomes 2048x1536, and the portrait case is the
    // mirror image of it.
    for (const Fit& c : {Fit{4000, 3000, 2048, 1536}, Fit{3000, 4000, 1536, 2048}, Fit{1, 5000, 1, 2048}}) {
        Size s = fitEdgeSize(c.w, c.h, 2048);
        EXPECT_EQ(s.width, c.tw);
        EXPECT_EQ(s.height, c.th);
    }
}

TEST(Thumbnail, MadeFilesHaveTheRightSizeAndFormat) {
    auto big = makeThumbFromBytes(bigJpeg());
    ASSERT_TRUE(big.ok()) << big.err.text();
    ImageHeader h = headerOf(big.value);
    EXPECT_EQ(h.format, ImageFormat::JPEG);
    EXPECT_EQ(h.width, 800);
    EXPECT_EQ(h.height, 600);
    // FF C0 is the baseline start-of-frame marker, so its presence shows the thumbnail was not
    // written as a progressive JPEG.
    EXPECT_NE(big.value.find("\xFF\xC0"), std::string::npos) << "baseline";

    struct Case {
        std::string bytes;
        int w, h;
    };
    // The cases cover a 1x5000 PNG that needs its width kept at 1, a 4-channel 640x480 PNG kept at
    // its own size, and a lossy WebP at 1024x1536 that becomes 533x800.
    for (const Case& c :
         {Case{pngBytes(syntheticPhoto(1, 5000)), 1, 800}, Case{pngBytes(syntheticPhoto(640, 480, 4)), 640, 480},
          Case{testing::webpBytes(syntheticPhoto(1024, 1536), false), 533, 800}}) {
        auto t = makeThumbFromBytes(c.bytes);
        ASSERT_TRUE(t.ok()) << t.err.text();
        ImageHeader th = headerOf(t.value);
        EXPECT_EQ(th.width, c.w);
        EXPECT_EQ(th.height, c.h);
    }
    // A GIF signature and an MP4 ftyp header both give an error, so thumbnails are only made for
    // the formats tested above.
    EXPECT_FALSE(makeThumbFromBytes("GIF89a...").ok());
    EXPECT_FALSE(makeThumbFromBytes(std::string("\0\0\0\x18"
                                                "ftypmp42",
                                                12))
                     .ok());
}

TEST(Thumbnail, UniformStaysUniformAndTransparencyBecomesWhite) {
    for (int channels : {3, 4}) {
        // The canvas is RGB at 3 bytes per pixel, which is why the loop steps by 3 for both the 3-
        // and 4-channel sources. A uniform source must come out exactly uniform, with no ringing
        // or rounding drift.
        auto canvas = thumbCanvas(pngBytes(testing::solid(1000, 700, channels, 121, 33, 200)));
        ASSERT_TRUE(canvas.ok());
        ASSERT_EQ(canvas.value.width, 800);
        for (size_t i = 0; i < canvas.value.pixels.size(); i += 3) {
            ASSERT_EQ(canvas.value.pixels[i], 121) << i;
            ASSERT_EQ(canvas.value.pixels[i + 1], 33) << i;
            ASSERT_EQ(canvas.value.pixels[i + 2], 200) << i;
        }
    }
    // Left half transparent red, right half opaque blue.
    Image half = testing::solid(1000, 1000, 4, 255, 0, 0, 0);
    // The right half, x from 500 to 999, is overwritten with opaque blue at index (y*1000+x)*4.
    for (int y = 0; y < 1000; ++y)
        for (int x = 500; x < 1000; ++x) {
            uint8_t* p = &half.pixels[(static_cast<size_t>(y) * 1000 + x) * 4];
            p[0] = 0;
            p[1] = 0;
            p[2] = 255;
            p[3] = 255;
        }
    auto canvas = thumbCanvas(pngBytes(half));
    ASSERT_TRUE(canvas.ok());
    const Image& c = canvas.value;
    auto px = [&](int x, int y) { return &c.pixels[(static_cast<size_t>(y) * c.width + x) * 3]; };
    // Far from the seam, transparent pixels become white (255,255,255).
    EXPECT_EQ(px(10, 400)[0], 255);
    EXPECT_EQ(px(10, 400)[1], 255);
    EXPECT_EQ(px(10, 400)[2], 255);
    EXPECT_EQ(px(790, 400)[0], 0);
    EXPECT_EQ(px(790, 400)[2], 255);
    // The hidden red of the transparent half never shows, not even at the seam.
    for (size_t i = 0; i < c.pixels.size(); i += 3) ASSERT_LE(std::abs(c.pixels[i] - c.pixels[i + 1]), 1) << i;
}

TEST(Thumbnail, ShrinkingACheckerboardByTwoGivesMidGrey) {
    Image board = testing::solid(1600, 1600, 3, 0, 0, 0);
    // Starting x at y&1 shifts every row by one, which gives a one-pixel checkerboard. Halving
    // 1600 to 800 averages black and white to 127.5.
    for (int y = 0; y < 1600; ++y)
        for (int x = (y & 1); x < 1600; x += 2) {
            uint8_t* p = &board.pixels[(static_cast<size_t>(y) * 1600 + x) * 3];
            p[0] = p[1] = p[2] = 255;
        }
    auto canvas = thumbCanvas(pngBytes(board));
    ASSERT_TRUE(canvas.ok());
    ASSERT_EQ(canvas.value.width, 800);
    double sum = 0;
    for (uint8_t v : canvas.value.pixels) sum += v;
    EXPECT_NEAR(sum / canvas.value.pixels.size(), 127.5, 1.0);
    const Image& c = canvas.value;
    // A 2-pixel border is skipped, so only interior pixels, whose filter taps stay inside the
    // picture, have to hit 127.5 within one level.
    for (int y = 2; y < 798; ++y)
        for (int x = 2; x < 798; ++x)
            ASSERT_NEAR(c.pixels[(static_cast<size_t>(y) * 800 + x) * 3], 127.5, 1.0) << x << "," << y;
}

TEST(Thumbnail, ReducedJpegDecodeStaysWithinOneGreyLevel) {
    auto reduced = thumbCanvas(bigJpeg());
    // The call with true is the full decode. The default call is compared with it, and the test
    // allows a mean difference of at most one grey level on the 4000x3000 photo.
    auto full = thumbCanvas(bigJpeg(), true);
    ASSERT_TRUE(reduced.ok() && full.ok());
    ASSERT_EQ(reduced.value.width, full.value.width);
    double diff = testing::meanAbsDiff(reduced.value, full.value);
    EXPECT_LE(diff, 1.0);
    std::printf("mean difference of the reduced decode: %.3f grey levels\n", diff);
}

// ImageMagick's Catmull-Rom resize is an independent scaler: the canvas must match it closely.
TEST(Thumbnail, CanvasMatchesImageMagicksCatrom) {
    const char* convert = "/usr/bin/convert";
    // A missing convert binary fails the test rather than skipping it.
    ASSERT_EQ(::access(convert, X_OK), 0) << "ImageMagick is needed (scripts/setup-deps.sh installs it)";
    TempDir dir;
    struct Case {
        int w, h;
    };
    // Shrinking by 1.25, by just over 2 (the filter widened past its support) and a portrait.
    for (const Case& c : {Case{1000, 750}, Case{1700, 1100}, Case{900, 1250}}) {
        // The seed is the width, so each case scales different content.
        const Image photo = syntheticPhoto(c.w, c.h, 3, static_cast<uint32_t>(c.w));
        auto canvas = thumbCanvas(pngBytes(photo), true);
        ASSERT_TRUE(canvas.ok());
        testing::spit(dir / "in.ppm", testing::ppmBytes(photo));
        // The ! in the geometry makes ImageMagick produce exactly the canvas size and ignore its
        // own aspect rounding, so the two images can be compared pixel for pixel.
        const std::string cmd = std::string(convert) + " " + (dir / "in.ppm") + " -filter Catrom -resize " +
                                std::to_string(canvas.value.width) + "x" + std::to_string(canvas.value.height) + "! " +
                                (dir / "out.ppm");
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        Image oracle = testing::parsePPM(testing::slurp(dir / "out.ppm"));
        ASSERT_EQ(oracle.width, canvas.value.width);
        ASSERT_EQ(oracle.height, canvas.value.height);
        // PSNR above 40 dB is the bar for agreeing with the independent scaler.
        double p = testing::psnr(canvas.value, oracle);
        EXPECT_GT(p, 40.0) << c.w << "x" << c.h;
        std::printf("%dx%d -> %dx%d: PSNR against ImageMagick %.1f dB\n", c.w, c.h, oracle.width, oracle.height, p);
    }
}

TEST(ThumbNames, CacheAndSnapshotNames) {
    // Pins the digest helper to a fixed expected value before the names that are built from it are
    // checked.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A cache name is a hex digest plus .jpg under the thumbs directory.
    EXPECT_EQ(thumbCachePath("/d/thumbs", "/p/a.png", 5),
              "/d/thumbs/602697113fb5680995ce04676f5ac7cd14c0b5c6426814e98d5f4e3a481a8a10.jpg");
    // The name depends on the path after . and x/.. are resolved, on the letter case of the path,
    // and on the third argument, so changing that number gives a new name.
    EXPECT_EQ(thumbCachePath("/d/thumbs", "/p/./x/../a.png", 5), thumbCachePath("/d/thumbs", "/p/a.png", 5));
    EXPECT_NE(thumbCachePath("/d/thumbs", "/p/A.png", 5), thumbCachePath("/d/thumbs", "/p/a.png", 5));
    EXPECT_NE(thumbCachePath("/d/thumbs", "/p/a.png", 6), thumbCachePath("/d/thumbs", "/p/a.png", 5));
    // Snapshot names carry a gone_ prefix, which keeps them apart from cache entries in the same
    // directory.
    EXPECT_EQ(snapshotFilePath("/d/thumbs", "/p//a.png"),
              "/d/thumbs/gone_bd7ed7f3a4398a238053ba342575ea0c1f7962095432d952ce6daa69abf0e286.jpg");
}

// The error_code overload is used so that a missing directory gives an empty list instead of
// throwing.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) out.push_back(f.path().filename());
    return out;
}

TEST(ThumbCache, ConcurrentRequestsForOneSourceMakeOneThumbnail) {
    TempDir dir;
    testing::spit(dir / "src.jpg", jpegBytes(syntheticPhoto(2400, 1800)));
    ThumbCache cache(dir / "thumbs");
    // makeAndStore writes to the target it is given, so all eight racing requests aim at the same
    // file.
    const std::string target = thumbCachePath(cache.dir(), dir / "src.jpg", 1);
    std::vector<std::string> results(8);
    std::barrier start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            int fd = ::open((dir / "src.jpg").c_str(), O_RDONLY);
            start.arrive_and_wait();
            // Each thread opens its own descriptor before the barrier, so the threads race only on
            // making the thumbnail.
            auto r = cache.makeAndStore(fd, target);
            ::close(fd);
            // A failure is stored as an empty string, which the non-empty check below then
            // catches.
            results[i] = r.ok() ? r.value : "";
        });
    for (auto& t : threads) t.join();
    // One make only: the other seven requests got the same bytes without decoding again.
    EXPECT_EQ(cache.made(), 1);
    for (const auto& r : results) {
        EXPECT_FALSE(r.empty());
        EXPECT_EQ(r, results[0]);
    }
    EXPECT_EQ(testing::slurp(target), results[0]);
    // The directory must hold only the target, so no temporary file was left behind.
    EXPECT_EQ(filesIn(cache.dir()), std::vector<std::string>{baseName(target)});  // no temporary left
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The stored file is readable by all and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Six makers released together against a limit of two: the first two are held inside until
// the test has seen that no third one got in, then all are let go.
TEST(ThumbCache, MakesAtMostTheAllowedNumberAtOnce) {
    using namespace std::chrono_literals;
    constexpr int kLimit = 2, kSources = 6;
    TempDir dir;
    // The second constructor argument caps the number of makers running at once at kLimit.
    ThumbCache cache(dir / "thumbs", kLimit);
    std::vector<std::string> sources;
    for (int i = 0; i < kSources; ++i) {
        sources.push_back(dir / ("s" + std::to_string(i) + ".png"));
        testing::spit(sources.back(), pngBytes(syntheticPhoto(64, 48, 3, static_cast<uint32_t>(i))));
    }
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0, most = 0;
    bool open = false;
    // The hook counts the makers inside it, records the highest count, wakes the test, and blocks
    // until open is set.
    cache.setWhileMaking([&] {
        std::unique_lock lock(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --inside;
    });
    std::barrier start(kSources);
    std::vector<std::thread> threads;
    for (const auto& src : sources)
        threads.emplace_back([&cache, &start, src] {
            start.arrive_and_wait();
            int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
            (void)cache.makeAndStore(fd, thumbCachePath(cache.dir(), src, 1));
            ::close(fd);
        });
    {
        std::unique_lock lock(mu);
        // Waits up to 20 s for two makers to be inside. The notify in the hook wakes this wait on
        // each arrival.
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return inside == kLimit; })) << inside << " makers inside";
        // The other four are running and would be inside by now without the limit.
        cv.wait_for(lock, 300ms, [&] { return inside > kLimit; });
        // After the 300 ms grace period, a third maker getting past the limit would have raised
        // inside above 2.
        EXPECT_EQ(inside, kLimit);
        // open is set while the lock is held, so no maker can check the predicate between the
        // write and the notify that follows.
        open = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    // All six sources were made, one at a time per slot, and the peak reported by the cache
    // matches the peak the hook saw.
    EXPECT_EQ(cache.made(), kSources);
    EXPECT_EQ(most, kLimit);
    EXPECT_EQ(cache.peakMaking(), kLimit);
}

// A maker that throws (std::bad_alloc on a huge picture under a memory limit) gives its slot
// back and ends its flight: the request gets an error, and later requests for the same picture
// and for another one are made, not left waiting for ever.
TEST(ThumbCache, AMakerThatThrowsBlocksNothing) {
    using namespace std::chrono_literals;
    TempDir dir;
    // With a limit of 1, a slot that was never given back would block every later request.
    ThumbCache cache(dir / "thumbs", 1);
    const std::string a = dir / "a.png", b = dir / "b.png";
    testing::spit(a, pngBytes(syntheticPhoto(64, 48)));
    testing::spit(b, pngBytes(syntheticPhoto(48, 64)));
    std::atomic<bool> failNext{true};
    cache.setWhileMaking([&] {
        // exchange makes only the first make throw; every later one runs normally.
        if (failNext.exchange(false)) throw std::bad_alloc();
    });
    // Each request on a thread of its own, so a request that would wait for ever fails the
    // test instead of hanging it.
    auto request = [&cache](const std::string& src) {
        // The promise is held through a shared_ptr so the detached thread keeps it alive after
        // request returns. Because the thread is detached, a hung request shows up as a wait_for
        // timeout instead of a join that never returns.
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto answer = done->get_future();
        std::thread([&cache, src, done] {
            int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
            try {
                done->set_value(cache.makeAndStore(fd, thumbCachePath(cache.dir(), src, 1)));
            } catch (...) {
                done->set_exception(std::current_exception());
            }
            ::close(fd);
        }).detach();
        return answer;
    };
    auto first = request(a);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    Result<std::string> failed;
    // The bad_alloc must come back as an error Result, not as an exception rethrown through get.
    ASSERT_NO_THROW(failed = first.get());
    ASSERT_FALSE(failed.ok());
    // The exact message text for an out-of-memory failure is part of the contract.
    EXPECT_EQ(failed.err.text(), "缩略图没做成：内存不够");
    // The same picture is retried, and then a second picture, so both a stuck flight and a stuck
    // slot would show up here.
    for (const std::string& src : {a, b}) {
        auto again = request(src);
        ASSERT_EQ(again.wait_for(20s), std::future_status::ready) << src << " is still waiting";
        EXPECT_TRUE(again.get().ok()) << src;
    }
    // The failed attempt is not counted as made, so the count is 2, not 3.
    EXPECT_EQ(cache.made(), 2);
    EXPECT_EQ(cache.peakMaking(), 1);
}

TEST(ThumbCache, SnapshotsBeforeDeletion) {
    TempDir dir;
    ThumbCache cache(dir / "thumbs");
    const std::string pic = dir / "never shown.png";
    testing::spit(pic, pngBytes(syntheticPhoto(1000, 500)));
    // Never thumbnailed: made on the spot.
    const std::string snap = cache.snapshotThumb(pic);
    EXPECT_EQ(snap, snapshotFilePath(cache.dir(), pic));
    ImageHeader h = headerOf(testing::slurp(snap));
    // 1000x500 gives 800x400 under the 800 edge rule.
    EXPECT_EQ(h.width, 800);
    EXPECT_EQ(h.height, 400);
    // A cached thumbnail is copied as it is.
    struct stat st {};
    ASSERT_EQ(::stat(pic.c_str(), &st), 0);
    // thumbCachePath is keyed on the file's mtime in nanoseconds. Planting bytes under that name
    // makes snapshotThumb take them as the cached thumbnail and copy them verbatim, even though
    // they are not an image.
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    testing::spit(thumbCachePath(cache.dir(), pic, ns), "cached thumbnail bytes");
    EXPECT_EQ(testing::slurp(cache.snapshotThumb(pic)), "cached thumbnail bytes");
    // Nothing to keep for a video or a missing file.
    testing::spit(dir / "v.mp4", std::string("\0\0\0\x18"
                                             "ftypmp42",
                                             12));
    // A video, or a file that does not exist, gives an empty path and no snapshot.
    EXPECT_EQ(cache.snapshotThumb(dir / "v.mp4"), "");
    EXPECT_EQ(cache.snapshotThumb(dir / "missing.png"), "");
}

}  // namespace
}  // namespace lumora

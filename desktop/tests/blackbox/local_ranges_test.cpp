// "/local" in the built program, checked with curl as a browser's media element would use it:
// byte ranges, an unsatisfiable range, conditional requests, and a link that leads outside.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/blackbox/served_program.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// The clip's modification time is pinned to this value so Last-Modified and the If-Modified-Since
// and If-Range headers below can be compared with fixed date strings.
constexpr time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One HTTP answer; status stays 0 when curl cannot make the handle or the transfer fails, so such
// a failure shows up as a status mismatch.
struct Answer {
    long status = 0;
    // Lower-cased by the header callback, so lookups do not depend on the server's casing; a
    // header sent twice keeps only its last value.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// GET /local?p=<path> from the program with its token and the extra request headers, by libcurl.
Answer local(const blackbox::ServedProgram& p, const std::string& path, const std::vector<std::string>& extra = {}) {
    Answer a;
    // The deleter frees the handle on every return path.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return a;
    // The path holds a space and non-ASCII bytes, so it is percent-escaped before it goes into the
    // query string.
    char* esc = curl_easy_escape(curl.get(), path.data(), static_cast<int>(path.size()));
    const std::string url = p.base() + "/local?p=" + esc;
    curl_free(esc);
    // The list must outlive curl_easy_perform, because curl keeps the pointer; it is freed only
    // after the transfer.
    curl_slist* list = curl_slist_append(nullptr, ("Authorization: Bearer " + p.token()).c_str());
    for (const auto& h : extra) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // The unary plus turns the captureless lambda into a plain function pointer, which curl's
    // variadic setopt needs; returning anything other than s * n would make curl abort the
    // transfer.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(
        curl.get(), CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            // Called once per header line, including the status line and the closing blank line;
            // lines without a colon are skipped.
            std::string line(d, s * n);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
                (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
            }
            return s * n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &a.headers);
    if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(list);
    return a;
}

TEST(LocalFilesInTheProgram, RangesAndConditionalsOverHTTP) {
    blackbox::TestFolder folder("lumora-ranges");
    const std::string& root = folder.root;
    const std::string dl = root + "/data/图片";  // the default download folder
    fs::create_directories(dl);
    // 300 KB of video: larger than one read chunk of the server, a pattern that shows any shift.
    std::string video(300 * 1024 + 7, '\0');
    for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>((i * 131 + i / 977) % 251);
    // The first 12 bytes become an MP4 "ftyp" header, which the last check looks for to see
    // whether any bytes of the outside file came back.
    video.replace(0, 12,
                  std::string("\0\0\0\x18"
                              "ftypmp42",
                              12));
    const std::string clip = dl + "/成片 1.mp4";
    std::ofstream(clip, std::ios::binary) << video;
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
    fs::create_directories(root + "/outside");
    // A copy outside the data folder, reached through a symlink inside the download folder; asking
    // for the link must give 403 and none of its bytes.
    std::ofstream(root + "/outside/secret.mp4", std::ios::binary) << video;
    ASSERT_EQ(::symlink((root + "/outside/secret.mp4").c_str(), (dl + "/link.mp4").c_str()), 0);
    blackbox::ServedProgram p(root);
    ASSERT_TRUE(p.up());

    // 300 * 1024 + 7 = 307207, the total that follows the slash in every Content-Range.
    const std::string size = std::to_string(video.size());
    auto whole = local(p, clip);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == video) << "whole body differs, " << whole.body.size() << " bytes";
    EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
    EXPECT_EQ(whole.headers["content-type"], "video/mp4");
    EXPECT_EQ(whole.headers["last-modified"], "Sun, 06 Nov 1994 08:49:37 GMT");

    struct RangeCase {
        std::string name, range;
        size_t start, length;
    };
    // Ranges are inclusive: 65000-200000 is 135001 bytes; "open end" is 307207 - 300000 = 7207
    // bytes; "-10" starts at 307197; an end past the size is clamped to 307206.
    const std::vector<RangeCase> ranges{
        {"inside, across a chunk boundary", "bytes=65000-200000", 65000, 135001},
        {"open end", "bytes=300000-", 300000, video.size() - 300000},
        {"the last bytes", "bytes=-10", video.size() - 10, 10},
        {"end beyond the size", "bytes=5-999999999", 5, video.size() - 5},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.name);
        auto r = local(p, clip, {"Range: " + c.range});
        EXPECT_EQ(r.status, 206);
        EXPECT_TRUE(r.body == video.substr(c.start, c.length)) << r.body.size() << " bytes";
        // For example, "open end" must answer "bytes 300000-307206/307207" with Content-Length
        // 7207.
        EXPECT_EQ(r.headers["content-range"],
                  "bytes " + std::to_string(c.start) + "-" + std::to_string(c.start + c.length - 1) + "/" + size);
        EXPECT_EQ(r.headers["content-length"], std::to_string(c.length));
    }

    // A first byte equal to the size lies past the last byte (307206), so no part of the range can
    // be served.
    auto past = local(p, clip, {"Range: bytes=" + size + "-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.headers["content-range"], "bytes */" + size);

    auto same = local(p, clip, {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"});
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    // One second before the file's time, so the file counts as modified and comes back whole.
    auto later = local(p, clip, {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"});
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body.size(), video.size());
    // A stale If-Range: the whole file, not the range.
    auto stale = local(p, clip, {"Range: bytes=0-9", "If-Range: Sun, 06 Nov 1994 08:49:36 GMT"});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body.size(), video.size());

    auto link = local(p, dl + "/link.mp4", {"Range: bytes=0-9"});
    EXPECT_EQ(link.status, 403);
    EXPECT_EQ(link.body.find("ftyp"), std::string::npos);
}

}  // namespace
}  // namespace lumora

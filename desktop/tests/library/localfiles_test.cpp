/*
 * Exercises the handler that serves local files, thumbnails and gateway resources to the page,
 * together with the AllowRule that decides which paths it may show or act on. The LocalRoutes
 * fixture builds a temporary tree with an allowed download folder, lookalike folders, links
 * leading in and out, a library index, picked files, a chosen folder and a thumbnail cache, and
 * wires them into AllowSources before building the handler. Requests go through the handler as the
 * page would send them. A file answer carries an open descriptor with an offset and length, which
 * bodyOf reads back, so tests see exactly the bytes to be streamed. A fake gateway records each
 * relayed request and answers with a status, type and body the test sets, while standalone tests
 * cover HTTP dates and the strict relay URL parser.
 */
#include "library/localfiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/exportfile.h"
#include "tests/fixtures/media.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

// Everything an open descriptor reads from `offset` on, up to `length` bytes.
std::string readFd(int fd, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
    // pread leaves the descriptor's own position alone, so the same descriptor can be read again,
    // as the swap test does after bodyOf. The loop ends after length bytes, at end of file (0) or
    // on an error (negative), and the default length reads to the end.
    std::string out;
    char buf[65536];
    while (out.size() < length) {
        // Each read asks for the buffer size or for what is still wanted, whichever is smaller.
        ssize_t n = ::pread(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, length - out.size())),
                            static_cast<off_t>(offset + out.size()));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// What a response body holds: file ranges read from the descriptor the server streams from.
std::string bodyOf(const RouteResponse& r) {
    // Answers without a file carry their text inline.
    if (!r.file) return r.body;
    // A missing or closed descriptor turns into a marker text, so the test fails on a body
    // mismatch instead of reading a bad descriptor.
    if (!r.file->fd || !r.file->fd->valid()) return "<no open file>";
    return readFd(r.file->fd->get(), r.file->offset, r.file->length);
}

constexpr int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

class LocalRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path();
        dl = root + "/Pictures";
        spit(dl + "/a.png", testing::pngBytes(testing::syntheticPhoto(40, 30)));
        std::string video(5000, '\0');
        // Byte i is i * 31 % 251, so ranges at different offsets hold different bytes; byte 10,
        // for example, is 310 % 251 = 59.
        for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 31 % 251);
        // The first 12 bytes are overwritten with a fixed header; the length is given because the
        // literal contains NUL bytes.
        video.replace(0, 12,
                      std::string("\0\0\0\x18"
                                  "ftypmp42",
                                  12));
        spit(dl + "/video.mp4", video);
        // A known time lets the range and conditional cases compare Last-Modified and the If-
        // dates exactly.
        setMtime(dl + "/video.mp4", kMtime);
        spit(dl + "/page.html", "<script>alert(1)</script>");
        spit(dl + "/sub/b.png", "png");
        // This folder differs from dl only in the case of its first letter, so the rule must treat
        // it as a different folder.
        spit(root + "/pictures/a.png", "other folder, other letter case");
        // This folder starts with dl's full name, so a plain string-prefix test would take it as
        // inside dl.
        spit(root + "/Pictures2/x.png", "sibling sharing the name prefix");
        spit(root + "/outside/secret.png", "secret");
        spit(root + "/outside/notes.txt", "not media");
        spit(root + "/outside/viewable.png", testing::pngBytes(testing::syntheticPhoto(8, 8)));
        spit(root + "/outside/picked.png", "picked");
        spit(root + "/extra/e.png", "extra");
        spit(root + "/chosen/c.png", "chosen");
        spit(root + "/lib/indexed.png", "indexed");
        // A deleted entry whose file exists again must still be served.
        spit(root + "/lib/deleted.png", "restored later");
        spit(root + "/data/thumbs/t.jpg", "thumb");
        // Four links: a folder link and a file link inside dl that lead outside, a link inside dl
        // that stays inside, and a link outside that is itself picked below.
        ASSERT_EQ(::symlink((root + "/outside").c_str(), (dl + "/link").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/outside/secret.png").c_str(), (dl + "/linkfile.png").c_str()), 0);
        ASSERT_EQ(::symlink((dl + "/a.png").c_str(), (dl + "/inside-link.png").c_str()), 0);
        ASSERT_EQ(::symlink((root + "/outside/secret.png").c_str(), (root + "/outside/picked-link.png").c_str()), 0);

        // Built without a scan function, so only the two entries added below are in the index.
        lib = std::make_unique<LibIndex>(root + "/data/library.json");
        LibEntry e;
        e.id = "loc_1";
        e.kind = "image";
        e.path = root + "/lib/indexed.png";
        // add yields a false value on success.
        ASSERT_FALSE(lib->add(e));
        e.id = "loc_2";
        e.path = root + "/lib/deleted.png";
        e.url = "https://gw/r";
        e.deleted = true;
        ASSERT_FALSE(lib->add(e));

        // Picked files and chosen folders are admitted one by one. The link picked here points at
        // secret.png, which itself is not picked.
        picked.add(root + "/outside/picked.png");
        picked.add(root + "/outside/picked-link.png");
        dirs.add(root + "/chosen");
        thumbs = std::make_unique<ThumbCache>(root + "/data/thumbs");
        AllowSources src;
        // The lambda reads `folders` at each check, so assigning it later, here or inside a test,
        // changes what is allowed without rebuilding the handler.
        src.folders = [this] { return folders; };
        src.picked = &picked;
        src.dirs = &dirs;
        src.viewable = &viewable;
        src.thumbsDir = thumbs->dir();
        src.lib = lib.get();
        allow = std::make_unique<AllowRule>(std::move(src));
        LocalFilesOptions opts;
        opts.allow = allow.get();
        opts.thumbs = thumbs.get();
        // The config is likewise read per request, so the relay test can change cfg between calls.
        opts.config = [this] { return cfg; };
        opts.remote = [this](const RemoteRequest& rq, const Lifetime& life) { return fakeRemote(rq, life); };
        handler = localFileHandler(std::move(opts));
        // Set after the handler is built; the empty entry must not admit anything.
        folders = {dl, "", root + "/extra"};
    }

    // Flag 0 sets the time of a link's target, not of the link itself.
    static void setMtime(const std::string& path, int64_t sec) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // EXPECT fails when the handler declines the route; a default response is then returned so the
    // test goes on comparing instead of dereferencing an empty value.
    RouteResponse get(const std::string& target, std::map<std::string, std::string> headers = {},
                      std::string method = "GET") {
        auto r = handler(requestFor(method, target, std::move(headers)));
        EXPECT_TRUE(r.has_value()) << target;
        return r ? *r : RouteResponse{};
    }
    RouteResponse local(const std::string& path, std::map<std::string, std::string> headers = {}) {
        return get("/local?p=" + escapeQueryComponent(path), std::move(headers));
    }

    // The fake gateway for /remote.
    Result<RemoteAnswer> fakeRemote(const RemoteRequest& rq, const Lifetime& life) {
        // Every call is recorded before anything else, so an empty `seen` proves the handler
        // refused a URL without contacting the gateway.
        seen.push_back(rq);
        // Kept so a test can ask, after streaming, whether the handler cancelled this transfer.
        lastLife = &life;
        if (remoteDown) return Result<RemoteAnswer>::fail(Error::of("connection refused"));
        // Serves `data` in pieces of at most n bytes and returns 0 once all of it has been read.
        // With breakAfterFirst the first read succeeds and any later one fails, like a connection
        // dropped mid-transfer.
        struct Body : RemoteBody {
            std::string data;
            size_t at = 0;
            bool breakAfterFirst = false;
            Result<size_t> read(char* buf, size_t n) override {
                if (at > 0 && breakAfterFirst) return Result<size_t>::fail(Error::of("connection reset"));
                size_t k = std::min(n, data.size() - at);
                std::memcpy(buf, data.data() + at, k);
                at += k;
                return Result<size_t>{k, {}};
            }
        };
        auto body = std::make_unique<Body>();
        body->data = remoteBody;
        body->breakAfterFirst = remoteBreaks;
        Result<RemoteAnswer> r;
        r.value.status = remoteStatus;
        r.value.contentType = remoteType;
        r.value.body = std::move(body);
        return r;
    }

    TempDir dir;
    std::string root, dl;
    std::vector<std::string> folders;
    PathSet picked, dirs, viewable;
    std::unique_ptr<LibIndex> lib;
    std::unique_ptr<ThumbCache> thumbs;
    std::unique_ptr<AllowRule> allow;
    RouteHandler handler;
    Config cfg;
    std::vector<RemoteRequest> seen;
    const Lifetime* lastLife = nullptr;
    bool remoteDown = false, remoteBreaks = false;
    int remoteStatus = 200;
    // The default body is 200000 bytes of one character, sent with status 200 and a PNG type.
    std::string remoteType = "image/png", remoteBody = std::string(200000, 'x');
};

TEST_F(LocalRoutes, AttacksOnTheAllowRuleAreRefused) {
    struct Case {
        std::string name;
        std::string target;  // as the page would send it (escaped)
        int status;
    };
    // edl is dl escaped once; the cases append pieces to it that are escaped once more, twice, or
    // not at all.
    const std::string edl = escapeQueryComponent(dl);
    // Most cases must end in 403. The double-encoded one decodes once to a literal file name
    // containing "%2E%2E%2F" inside dl, which does not exist, hence 404. When an encoded separator
    // is glued to the folder name, it instead forms a name beside dl, outside every allowed
    // source.
    const std::vector<Case> cases{
        {"dot-dot segments", "/local?p=" + escapeQueryComponent(dl + "/../outside/secret.png"), 403},
        {"dot-dot through a sub-folder", "/local?p=" + escapeQueryComponent(dl + "/sub/../../outside/secret.png"), 403},
        {"encoded separators", "/local?p=" + edl + "%2F..%2F..%2Foutside%2Fsecret.png", 403},
        {"encoded dots", "/local?p=" + edl + "/%2E%2E/outside/secret.png", 403},
        {"double-encoded: a literal name, never outside", "/local?p=" + edl + "%2F%252E%252E%252Foutside", 404},
        {"double-encoded separator glued to the folder name", "/local?p=" + edl + "%252F..%252Foutside", 403},
        {"NUL byte", "/local?p=" + edl + "%2Fa.png%00.txt", 403},
        {"control character", "/local?p=" + edl + "%2Fa%0A.png", 403},
        {"folder link pointing outside", "/local?p=" + escapeQueryComponent(dl + "/link/secret.png"), 403},
        {"file link pointing outside", "/local?p=" + escapeQueryComponent(dl + "/linkfile.png"), 403},
        {"sibling sharing a name prefix", "/local?p=" + escapeQueryComponent(root + "/Pictures2/x.png"), 403},
        {"other letter case", "/local?p=" + escapeQueryComponent(root + "/pictures/a.png"), 403},
        {"relative path", "/local?p=a.png", 403},
        {"sibling of a picked file", "/local?p=" + escapeQueryComponent(root + "/outside/secret.png"), 403},
        {"the thumbnail folder's parent", "/local?p=" + escapeQueryComponent(root + "/data/library.json"), 403},
        {"thumbnail route too", "/localthumb?p=" + escapeQueryComponent(dl + "/linkfile.png"), 403},
    };
    // For each refusal the rule is also asked directly, with the same decoded parameter the route
    // saw, and must neither allow the path nor hand back an open descriptor.
    for (const Case& c : cases) {
        RouteResponse r = get(c.target);
        EXPECT_EQ(r.status, c.status) << c.name;
        // No refused or missing path may leave an open file in the answer.
        EXPECT_FALSE(r.file.has_value()) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "forbidden\n") << c.name;
            auto req = requestFor("GET", c.target);
            EXPECT_FALSE(allow->isAllowedPath(req.param("p"))) << c.name;
            AllowRule::Opened a = allow->openForAction(req.param("p"));
            EXPECT_NE(a.status, AllowRule::Open::Ok) << c.name;
            EXPECT_FALSE(a.fd.valid()) << c.name;
        }
    }
}

TEST_F(LocalRoutes, EmptyFolderSettingIsNotTheWorkingFolder) {
    // The working folder is moved into outside, so an empty folder entry resolved against it would
    // admit secret.png.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir((root + "/outside").c_str()), 0);
    folders = {""};
    EXPECT_EQ(local(root + "/outside/secret.png").status, 403);
    EXPECT_EQ(local("secret.png").status, 403);
    EXPECT_FALSE(allow->isAllowedPath(root + "/outside/secret.png"));
    // Restores the working folder so later tests resolve paths as before.
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(LocalRoutes, AllowedSourcesAreServed) {
    struct Case {
        std::string name, path, body;
    };
    // One case per source in AllowSources, plus dot segments and a link that resolve back inside.
    // Each must be served, allowed for actions, and open to the same bytes.
    const std::vector<Case> cases{
        {"download folder", dl + "/sub/b.png", "png"},
        {"dot-dot staying inside", dl + "/sub/../sub/./b.png", "png"},
        {"link staying inside", dl + "/inside-link.png", slurp(dl + "/a.png")},
        {"picked file", root + "/outside/picked.png", "picked"},
        {"picked link, chosen on purpose", root + "/outside/picked-link.png", "secret"},
        {"extra folder", root + "/extra/e.png", "extra"},
        {"folder chosen this run", root + "/chosen/c.png", "chosen"},
        {"thumbnail folder", root + "/data/thumbs/t.jpg", "thumb"},
        {"library entry", root + "/lib/indexed.png", "indexed"},
        {"deleted library entry", root + "/lib/deleted.png", "restored later"},
    };
    for (const Case& c : cases) {
        RouteResponse r = local(c.path);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(bodyOf(r), c.body) << c.name;
        EXPECT_TRUE(allow->isAllowedPath(c.path)) << c.name;
        AllowRule::Opened a = allow->openForAction(c.path);
        ASSERT_EQ(a.status, AllowRule::Open::Ok) << c.name;
        EXPECT_EQ(readFd(a.fd.get()), c.body) << c.name;
        // Every served file carries the long private cache lifetime.
        EXPECT_EQ(r.headers["Cache-Control"], "private, max-age=31536000, immutable") << c.name;
    }
    // A folder is not served; the route answers 404 with this plain text.
    RouteResponse folder = local(dl);
    EXPECT_EQ(folder.status, 404);
    EXPECT_EQ(folder.body, "404 page not found\n");
    EXPECT_EQ(local(dl + "/missing.png").status, 404);
    EXPECT_EQ(allow->openForAction(dl + "/missing.png").status, AllowRule::Open::NotFound);
    EXPECT_EQ(allow->openForAction(dl).status, AllowRule::Open::NotFound);  // a folder is never opened
}

// The route and the actions keep the descriptor they checked: a link to a file outside, put in
// place of a checked file before its bytes are read, changes nothing that is sent or copied.
TEST_F(LocalRoutes, AFileSwappedInAfterTheCheckIsNeverRead) {
    const std::string shown = dl + "/shown.png", acted = dl + "/acted.png", secret = root + "/outside/secret.png";
    spit(shown, "the checked picture");
    spit(acted, "the checked picture");
    // Replaces the file with a link of the same name pointing at secret.png.
    auto swap = [&](const std::string& p) {
        ASSERT_EQ(::unlink(p.c_str()), 0);
        ASSERT_EQ(::symlink(secret.c_str(), p.c_str()), 0);
    };

    RouteResponse r = local(shown);
    ASSERT_EQ(r.status, 200);
    // The header name is lower-case, and the 206 shows it is matched without regard to case.
    RouteResponse tail = get("/local?p=" + escapeQueryComponent(shown), {{"range", "bytes=4-"}});
    ASSERT_EQ(tail.status, 206);
    AllowRule::Opened a = allow->openForAction(acted);
    ASSERT_EQ(a.status, AllowRule::Open::Ok);
    // Both responses and the action descriptor were obtained before the swap.
    swap(shown);
    swap(acted);

    // The answers still stream from the descriptors opened at check time, and the range answer
    // keeps its offset of 4.
    EXPECT_EQ(bodyOf(r), "the checked picture");
    EXPECT_EQ(bodyOf(tail), "checked picture");
    EXPECT_EQ(readFd(a.fd.get()), "the checked picture");
    TempDir out;
    // The copy reads from the held descriptor, not from the name.
    auto copied = copyOpenFileInto(a.fd.get(), "acted.png", out.path());
    ASSERT_TRUE(copied.ok()) << copied.err.text();
    EXPECT_EQ(slurp(copied.value), "the checked picture");

    // Checked now, the link is refused by both.
    EXPECT_EQ(local(shown).status, 403);
    EXPECT_EQ(allow->openForAction(acted).status, AllowRule::Open::Forbidden);
}

TEST_F(LocalRoutes, LocalURLAdmitsMediaForViewingOnly) {
    const std::string pic = root + "/outside/viewable.png", text = root + "/outside/notes.txt";
    // viewable.png is outside every source, so it is refused until admitted.
    EXPECT_EQ(local(pic).status, 403);
    // admitForView only judges whether the path is a media file. The test then adds it to the
    // viewable set, after which both routes serve it.
    ASSERT_TRUE(allow->admitForView(pic));
    viewable.add(pic);
    EXPECT_EQ(local(pic).status, 200);
    EXPECT_EQ(get("/localthumb?p=" + escapeQueryComponent(pic)).status, 200);
    EXPECT_FALSE(allow->isAllowedPath(pic));  // not for deletion, export or the clipboard
    EXPECT_EQ(allow->openForAction(pic).status, AllowRule::Open::Forbidden);
    // Text files, folders, missing paths and the empty path are all turned down.
    EXPECT_FALSE(allow->admitForView(text));
    EXPECT_FALSE(allow->admitForView(root + "/outside"));
    EXPECT_FALSE(allow->admitForView(root + "/outside/none.png"));
    EXPECT_FALSE(allow->admitForView(""));
    // Replaced by something that is not media after admission: no longer shown.
    spit(pic, "now a text file");
    // The file keeps its .png name, so the refusal comes from its content being checked again on
    // this request.
    EXPECT_EQ(local(pic).status, 403);
}

TEST_F(LocalRoutes, OnlyMediaKeepTheirType) {
    // A recognised media file keeps its type, while anything else, such as an HTML page, is sent
    // as application/octet-stream. nosniff on both stops the browser from guessing a type.
    RouteResponse png = local(dl + "/a.png");
    EXPECT_EQ(png.headers["Content-Type"], "image/png");
    EXPECT_EQ(png.headers["X-Content-Type-Options"], "nosniff");
    RouteResponse html = local(dl + "/page.html");
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(html.headers["Content-Type"], "application/octet-stream");
    EXPECT_EQ(html.headers["X-Content-Type-Options"], "nosniff");
    struct Case {
        const char* path;
        const char* type;
    };
    // The type comes from the extension, in any letter case. svg and html are not media, a path
    // whose last part has no extension gets none, and a backslash-separated path still yields its
    // extension.
    for (const Case& c : {Case{"/a/B.JPG", "image/jpeg"}, Case{"/a/b.jpeg", "image/jpeg"},
                          Case{"/a/b.webp", "image/webp"}, Case{"/a/b.gif", "image/gif"}, Case{"/a/b.Mp4", "video/mp4"},
                          Case{"/a/b.mp3", "audio/mpeg"}, Case{"/a/b.svg", ""}, Case{"/a/b.html", ""}, Case{"/a/b", ""},
                          Case{"/a.png/b", ""}, Case{"C:\\x\\y.png", "image/png"}}) {
        EXPECT_EQ(mediaTypeForPath(c.path), c.type) << c.path;
    }
}

TEST_F(LocalRoutes, RoutesMatchExactly) {
    // Only the exact paths /local and /localthumb are claimed; similar paths get no answer from
    // this handler.
    EXPECT_FALSE(handler(requestFor("GET", "/local/x?p=a")).has_value());
    EXPECT_FALSE(handler(requestFor("GET", "/localthumbs?p=a")).has_value());
    EXPECT_FALSE(handler(requestFor("GET", "/")).has_value());
    // A route that matches but lacks a non-empty p answers 400 in plain text.
    for (const char* target : {"/local", "/local?p=", "/localthumb?q=1"}) {
        RouteResponse r = get(target);
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.body, "missing p\n");
        EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
    }
    // The method is not checked.
    EXPECT_EQ(get("/local?p=" + escapeQueryComponent(dl + "/a.png"), {}, "POST").status, 200);
}

TEST_F(LocalRoutes, RangesAndConditionals) {
    // The cases run against the 5000-byte video, whose modification time is kMtime.
    const std::string video = dl + "/video.mp4";
    const std::string all = slurp(video);
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
    struct Case {
        std::string name;
        std::map<std::string, std::string> headers;
        int status;
        uint64_t start, length;  // for 200 and 206
        std::string contentRange;
    };
    const std::vector<Case> cases{
        {"whole file", {}, 200, 0, 5000, ""},
        {"first KiB", {{"Range", "bytes=0-1023"}}, 206, 0, 1024, "bytes 0-1023/5000"},
        {"open end", {{"Range", "bytes=4000-"}}, 206, 4000, 1000, "bytes 4000-4999/5000"},
        {"end beyond the size", {{"Range", "bytes=4990-9999"}}, 206, 4990, 10, "bytes 4990-4999/5000"},
        {"suffix", {{"Range", "bytes=-100"}}, 206, 4900, 100, "bytes 4900-4999/5000"},
        {"suffix longer than the file", {{"Range", "bytes=-9000"}}, 206, 0, 5000, "bytes 0-4999/5000"},
        {"start beyond the end", {{"Range", "bytes=5000-"}}, 416, 0, 0, "bytes */5000"},
        {"empty suffix", {{"Range", "bytes=-0"}}, 416, 0, 0, "bytes */5000"},
        {"several ranges: whole file", {{"Range", "bytes=0-1,3-4"}}, 200, 0, 5000, ""},
        {"malformed: whole file", {{"Range", "bytes=x-1"}}, 200, 0, 5000, ""},
        {"reversed: whole file", {{"Range", "bytes=9-1"}}, 200, 0, 5000, ""},
        {"other unit: whole file", {{"Range", "items=0-1"}}, 200, 0, 5000, ""},
        {"not modified since", {{"If-Modified-Since", date}}, 304, 0, 0, ""},
        {"modified since", {{"If-Modified-Since", earlier}}, 200, 0, 5000, ""},
        {"unparsable date ignored", {{"If-Modified-Since", "yesterday"}}, 200, 0, 5000, ""},
        {"unmodified since: passes",
         {{"If-Unmodified-Since", date}, {"Range", "bytes=0-9"}},
         206,
         0,
         10,
         "bytes 0-9/5000"},
        {"unmodified since: fails", {{"If-Unmodified-Since", earlier}}, 412, 0, 0, ""},
        {"if-range same date", {{"Range", "bytes=10-19"}, {"If-Range", date}}, 206, 10, 10, "bytes 10-19/5000"},
        {"if-range other date", {{"Range", "bytes=10-19"}, {"If-Range", earlier}}, 200, 0, 5000, ""},
        {"if-range entity tag", {{"Range", "bytes=10-19"}, {"If-Range", "\"abc\""}}, 200, 0, 5000, ""},
        {"if-none-match star", {{"If-None-Match", "*"}}, 304, 0, 0, ""},
        {"if-match tag we never send", {{"If-Match", "\"abc\""}}, 412, 0, 0, ""},
    };
    // Dates compare to the second: If-Modified-Since equal to the file time gives 304, and one
    // second earlier gives 200. No entity tags are ever sent, so an If-Range tag falls back to the
    // whole file and an If-Match tag fails with 412. If-None-Match "*" matches the existing file
    // and gives 304.
    for (const Case& c : cases) {
        RouteResponse r = local(video, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200 || c.status == 206) {
            ASSERT_TRUE(r.file.has_value()) << c.name;
            EXPECT_EQ(r.file->offset, c.start) << c.name;
            EXPECT_EQ(r.file->length, c.length) << c.name;
            // bodyOf reads the descriptor's range, so the streamed bytes must equal that slice of
            // the file.
            EXPECT_EQ(bodyOf(r), all.substr(c.start, c.length)) << c.name;
            EXPECT_EQ(r.headers["Content-Length"], std::to_string(c.length)) << c.name;
            EXPECT_EQ(r.headers["Accept-Ranges"], "bytes") << c.name;
            EXPECT_EQ(r.headers["Content-Type"], "video/mp4") << c.name;
        } else {
            EXPECT_FALSE(r.file.has_value()) << c.name;
        }
        // 412 and 416 are not checked for Last-Modified; every other answer, 304 included, must
        // carry it.
        if (c.status != 412 && c.status != 416) {
            EXPECT_EQ(r.headers["Last-Modified"], date) << c.name;
        }
        // count is checked first, so a missing Content-Range compares as empty.
        EXPECT_EQ(r.headers.count("Content-Range") ? r.headers["Content-Range"] : "", c.contentRange) << c.name;
    }
    // HEAD answers like GET; the server leaves the body out.
    auto head = handler(requestFor("HEAD", "/local?p=" + escapeQueryComponent(video), {{"Range", "bytes=0-1023"}}));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 206);
    EXPECT_EQ(head->headers["Content-Length"], "1024");
}

TEST(HTTPDates, AllThreeFormsAndRoundTrip) {
    // httpDate writes the fixed-length GMT form. parseHTTPDate accepts all three date forms HTTP
    // allows and maps each to the same second.
    EXPECT_EQ(httpDate(kMtime), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parseHTTPDate(text), std::optional<int64_t>(kMtime)) << text;
    // Rejected inputs: an empty string, a zone other than GMT, an unknown month, an hour past 23,
    // trailing text and a bare number of seconds.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "784111777"})
        EXPECT_FALSE(parseHTTPDate(bad).has_value()) << bad;
}

TEST_F(LocalRoutes, ThumbnailsAreMadeCachedAndRemadeForANewVersion) {
    const std::string photo = dl + "/photo.png";
    // The 1600 by 1200 photo must come back as an 800 by 600 JPEG, keeping its 4:3 shape.
    spit(photo, testing::pngBytes(testing::syntheticPhoto(1600, 1200)));
    setMtime(photo, kMtime);
    const std::string target = "/localthumb?p=" + escapeQueryComponent(photo);
    RouteResponse first = get(target);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.headers["Content-Type"], "image/jpeg");
    EXPECT_EQ(first.headers["Cache-Control"], "private, max-age=31536000, immutable");
    EXPECT_EQ(first.headers["Last-Modified"], httpDate(kMtime));  // the source's time
    auto h = readImageHeader(bodyOf(first));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h.value.width, 800);
    EXPECT_EQ(h.value.height, 600);

    RouteResponse second = get(target);
    ASSERT_EQ(second.status, 200);
    ASSERT_TRUE(second.file.has_value());
    // The second request is served from the cache file, whose path depends on the source path and
    // its time in nanoseconds, kMtime * 1000000000. made() stays at 1, so nothing was generated
    // again.
    EXPECT_EQ(second.file->path, thumbCachePath(thumbs->dir(), photo, kMtime * 1000000000LL));
    EXPECT_EQ(bodyOf(second), bodyOf(first));
    EXPECT_EQ(thumbs->made(), 1);
    // Cached thumbnails honour ranges like any served file.
    EXPECT_EQ(get(target, {{"Range", "bytes=0-1"}}).status, 206);

    // A new version of the file gets a new thumbnail and a second cache file.
    spit(photo, testing::pngBytes(testing::solid(1600, 1200, 3, 250, 10, 10)));
    // New content and a new time give a new cache path. The old file stays, hence two cache files
    // afterwards.
    setMtime(photo, kMtime + 60);
    RouteResponse third = get(target);
    ASSERT_EQ(third.status, 200);
    auto img = decodeImage(bodyOf(third));
    ASSERT_TRUE(img.ok());
    EXPECT_GT(img.value.pixels[0], 230);  // red now
    int cacheFiles = 0;
    // Cache files are recognised by their name length alone.
    for (const auto& f : std::filesystem::directory_iterator(thumbs->dir()))
        cacheFiles += f.path().filename().string().size() == 68;
    EXPECT_EQ(cacheFiles, 2);
}

TEST_F(LocalRoutes, WhatCannotBeThumbnailedIsServedAsItself) {
    spit(dl + "/anim.gif", "GIF89a\x01\x00\x01\x00");
    spit(dl + "/huge.png", testing::pngClaiming(testing::pngBytes(testing::syntheticPhoto(4, 4)), 12000, 9000));
    spit(dl + "/broken.jpg", "\xFF\xD8\xFF\xE0 truncated");
    struct Case {
        std::string name, type;
    };
    // An animation, a video, an oversized PNG and a truncated JPEG are each sent unchanged with
    // their own type. made() stays at 0, so no thumbnail was made for any of them.
    for (const Case& c : {Case{"anim.gif", "image/gif"}, Case{"video.mp4", "video/mp4"}, Case{"huge.png", "image/png"},
                          Case{"broken.jpg", "image/jpeg"}}) {
        RouteResponse r = get("/localthumb?p=" + escapeQueryComponent(dl + "/" + c.name));
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.headers["Content-Type"], c.type) << c.name;
        EXPECT_EQ(bodyOf(r), slurp(dl + "/" + c.name)) << c.name;
    }
    EXPECT_EQ(thumbs->made(), 0);
    // On this route too, a folder gives 404 and a file outside every source gives 403.
    EXPECT_EQ(get("/localthumb?p=" + escapeQueryComponent(dl)).status, 404);
    EXPECT_EQ(get("/localthumb?p=" + escapeQueryComponent(root + "/outside/secret.png")).status, 403);
}

TEST_F(LocalRoutes, RemoteRelaysOnlyTheGatewayWithCredentials) {
    // The base URL's host is upper-case and ends in a slash; matching must still succeed for the
    // lower-case gateway URLs below.
    cfg.baseURL = "https://GW.example.com/";
    cfg.token = "tok";
    cfg.sessionCookie = "sable_session";
    cfg.apiKey = "key";
    auto remote = [&](const std::string& u) { return get("/remote?u=" + escapeQueryComponent(u)); };
    struct Case {
        std::string name, url;
        int status;
    };
    // Malformed input, including user information, a backslash, another scheme or text still
    // percent-encoded, gives 400. Well-formed URLs to another host, a subdomain, plain http or
    // another port give 403.
    const std::vector<Case> refused{
        {"no u", "", 400},
        {"not a URL", "not a url", 400},
        {"other host", "https://evil.example.com/r/1.png", 403},
        {"subdomain", "https://cdn.gw.example.com/r/1.png", 403},
        {"downgrade to http", "http://gw.example.com/r/1.png", 403},
        {"other port", "https://gw.example.com:8443/r/1.png", 403},
        {"user information", "https://gw.example.com@evil.example.com/r", 400},
        {"backslash trick", "https://evil.example.com\\@gw.example.com/r", 400},
        {"other scheme", "file:///etc/passwd", 400},
        {"still encoded once more", "https%3A%2F%2Fgw.example.com%2Fr", 400},
    };
    for (const Case& c : refused) {
        RouteResponse r = remote(c.url);
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    // No refused URL reached the fake gateway.
    EXPECT_TRUE(seen.empty());

    // The explicit default port 443 matches the base URL. The fragment is dropped, and the escaped
    // query is forwarded unchanged.
    RouteResponse ok = remote("https://gw.example.com:443/r/1.png?sig=a%2Bb&exp=9#frag");
    ASSERT_EQ(ok.status, 200);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, "https://gw.example.com/r/1.png?sig=a%2Bb&exp=9");
    // apiKey becomes the bearer token, and the session cookie is sent under the configured name,
    // with token as its value.
    EXPECT_EQ(seen[0].bearer, "key");
    EXPECT_EQ(seen[0].cookieName, "sable_session");
    EXPECT_EQ(seen[0].cookieValue, "tok");
    EXPECT_EQ(ok.headers["Content-Type"], "image/png");
    // Relayed answers are cached privately for an hour (3600 s).
    EXPECT_EQ(ok.headers["Cache-Control"], "private, max-age=3600");
    ASSERT_TRUE(ok.stream);
    std::string got;
    // The sink returns true to keep receiving, and stream returns true once the whole body has
    // arrived.
    EXPECT_TRUE(ok.stream([&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    }));
    EXPECT_EQ(got, remoteBody);

    // The page going away stops the transfer.
    RouteResponse gone = remote("https://gw.example.com/r/2.png");
    // A sink returning false ends the transfer: stream reports false, and the Lifetime given to
    // the gateway call is cancelled.
    EXPECT_FALSE(gone.stream([](const char*, size_t) { return false; }));
    ASSERT_NE(lastLife, nullptr);
    EXPECT_TRUE(lastLife->cancelled());

    // An upstream read error aborts the answer instead of ending it cleanly.
    remoteBreaks = true;
    RouteResponse broken = remote("https://gw.example.com/r/3.png");
    // A failed upstream read makes stream return false even though the sink accepted every piece.
    EXPECT_FALSE(broken.stream([](const char*, size_t) { return true; }));
    remoteBreaks = false;

    // Upstream statuses pass through; non-media types do not keep their type.
    remoteStatus = 404;
    remoteType = "text/html; charset=utf-8";
    // The upstream 404 is passed on, but the HTML type becomes application/octet-stream with
    // nosniff.
    RouteResponse missing = remote("https://gw.example.com/r/4.png");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.headers["Content-Type"], "application/octet-stream");
    EXPECT_EQ(missing.headers["X-Content-Type-Options"], "nosniff");

    remoteDown = true;
    // A gateway that cannot be reached gives 502.
    EXPECT_EQ(remote("https://gw.example.com/r/5.png").status, 502);

    // No credentials configured: none sent.
    remoteDown = false;
    // With token and apiKey empty, neither a bearer nor a cookie is sent, not even the cookie
    // name. remoteStatus is still 404, which is why that status comes back.
    cfg.token.clear();
    cfg.apiKey.clear();
    seen.clear();
    EXPECT_EQ(remote("https://gw.example.com/r/6.png").status, 404);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cookieName, "");
    EXPECT_EQ(seen[0].bearer, "");

    cfg.baseURL = "::not a url";
    // A base URL that cannot be parsed makes the relay fail with 500.
    EXPECT_EQ(remote("https://gw.example.com/r/7.png").status, 500);
}

TEST(RelayURLs, ParsedStrictlyWithExplicitPorts) {
    struct Case {
        const char* in;
        const char* host;
        int port;
        const char* text;
    };
    // The parser lowercases scheme and host and fills in the default port when none is given.
    // text() leaves a default port out, adds "/" when the path is empty, and keeps an IPv6 host in
    // brackets, while host holds it bare.
    for (const Case& c : {Case{"https://GW.example.com", "gw.example.com", 443, "https://gw.example.com/"},
                          Case{"HTTP://gw:80/a?b", "gw", 80, "http://gw/a?b"},
                          Case{"http://gw:8080?q=1", "gw", 8080, "http://gw:8080/?q=1"},
                          Case{"https://[::1]:9443/x", "::1", 9443, "https://[::1]:9443/x"}}) {
        auto u = parseRelayURL(c.in);
        ASSERT_TRUE(u) << c.in;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->text(), c.text);
    }
    // Rejected inputs: no scheme or host, an empty port, ports 0 and 65536 (outside 1..65535),
    // spaces, tabs or raw non-ASCII bytes, user information, a percent sign in the host, an ftp
    // scheme, and brackets that hold no IPv6 address.
    for (const char* bad : {"", "gw/x", "https://", "https://gw:", "https://gw:0/", "https://gw:65536/", "https://g w/",
                            "https://gw/\xe7\x8c\xab", "https://u:p@gw/", "https://gw%2eexample.com/", "ftp://gw/",
                            "https://[zz]/", "https://gw\t/"})
        EXPECT_FALSE(parseRelayURL(bad)) << bad;
}

}  // namespace
}  // namespace lumora

// libFuzzer target over the local routes: the fuzzer's bytes become the query of a /local,
// /localthumb or /remote request (decoded once, as the server does), the handler answers it,
// and every file the handler opens or hands to the server must lie where the allow rule says.
// Built and run by scripts/fuzz.sh.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "library/localfiles.h"

using namespace lumora;

namespace {

std::string root;  // the fixture's folder
std::string realRoot;
std::vector<std::string> allowedReal;  // real paths that may be opened
bool inHandler = false;

std::string realOf(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return {};
    std::string s = r;
    std::free(r);
    return s;
}

bool allowedToOpen(const char* path) {
    std::string p = path;
    if (p.rfind("/proc/self/fd/", 0) == 0) return true;
    std::string real = realOf(p);
    if (real.empty()) return true;  // nothing there: the open fails anyway
    for (const auto& a : allowedReal)
        if (pathWithin(real, a)) return true;
    return false;
}

void write(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

struct Fixture {
    PathSet picked, dirs, viewable;
    std::unique_ptr<LibIndex> lib;
    std::unique_ptr<ThumbCache> thumbs;
    std::unique_ptr<AllowRule> allow;
    RouteHandler handler;

    Fixture() {
        char tmpl[] = "/tmp/lumora-fuzz-XXXXXX";
        root = ::mkdtemp(tmpl);
        const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0", 29);
        write(root + "/dl/a.png", png);
        write(root + "/dl/sub/b.jpg", "\xFF\xD8\xFF\xE0");
        write(root + "/dl/v.mp4", std::string(4096, 'v'));
        write(root + "/outside/secret.png", png);
        write(root + "/outside/picked.png", png);
        write(root + "/outside/indexed.png", png);
        write(root + "/dl2/x.png", png);
        ::symlink((root + "/outside").c_str(), (root + "/dl/link").c_str());
        ::symlink((root + "/outside/secret.png").c_str(), (root + "/dl/l.png").c_str());
        ::mkdir((root + "/data").c_str(), 0700);
        lib = std::make_unique<LibIndex>(root + "/data/library.json");
        LibEntry e;
        e.id = "loc_1";
        e.path = root + "/outside/indexed.png";
        (void)lib->add(e);
        picked.add(root + "/outside/picked.png");
        thumbs = std::make_unique<ThumbCache>(root + "/data/thumbs");
        AllowSources src;
        src.folders = [] { return std::vector<std::string>{root + "/dl", ""}; };
        src.picked = &picked;
        src.dirs = &dirs;
        src.viewable = &viewable;
        src.thumbsDir = thumbs->dir();
        src.lib = lib.get();
        allow = std::make_unique<AllowRule>(std::move(src));
        LocalFilesOptions o;
        o.allow = allow.get();
        o.thumbs = thumbs.get();
        o.config = [] {
            Config c;
            c.baseURL = "https://gw.example.com";
            return c;
        };
        o.remote = [](const RemoteRequest& rq, const Lifetime&) -> Result<RemoteAnswer> {
            auto u = parseRelayURL(rq.url);
            if (!u || u->host != "gw.example.com" || u->port != 443 || u->scheme != "https") std::abort();
            return Result<RemoteAnswer>::fail(Error::of("offline"));
        };
        handler = localFileHandler(std::move(o));
        realRoot = realOf(root);
        allowedReal = {realOf(root + "/dl"), realOf(root + "/data"), realOf(root + "/outside/picked.png"),
                       realOf(root + "/outside/indexed.png")};
    }
};

}  // namespace

// Every open the handler makes goes through here (linked with --wrap=open).
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    // O_PATH only looks a name up (nothing is opened for reading); the handler does that first
    // to learn where a link leads, and the real open that follows is checked here.
    if (inHandler && !(flags & O_PATH) && !allowedToOpen(path)) {
        std::fprintf(stderr, "opened outside the allowed folders: %s\n", path);
        std::abort();
    }
    return __real_open(path, flags, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fx;
    if (size == 0) return 0;
    static const char* routes[] = {"/local", "/localthumb", "/remote"};
    std::string target = routes[data[0] % 3];
    target += "?";
    // Paths are usually rooted in the fixture: half the time the input continues its path.
    if (data[0] & 4) target += "p=" + escapeQueryComponent(root);
    target.append(reinterpret_cast<const char*>(data + 1), size - 1);
    RouteRequest req = requestFor((data[0] & 8) ? "HEAD" : "GET", target, {{"Range", "bytes=0-10"}});
    inHandler = true;
    auto r = fx.handler(req);
    inHandler = false;
    if (!r) std::abort();  // all three routes always answer
    if (r->file) {
        // What the server would send: the descriptor the handler opened, wherever it leads.
        if (!r->file->fd || !r->file->fd->valid()) std::abort();
        std::string real = realOf("/proc/self/fd/" + std::to_string(r->file->fd->get()));
        bool ok = false;
        for (const auto& a : allowedReal) ok = ok || pathWithin(real, a);
        if (!ok) {
            std::fprintf(stderr, "served outside the allowed folders: %s\n", r->file->path.c_str());
            std::abort();
        }
    }
    return 0;
}

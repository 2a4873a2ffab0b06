// The media library's part of the application object: the index bound to library.json, the
// allow rule, the thumbnail cache, the local routes, and the bound methods Library, LibraryQuery, LibraryIds and
// LocalURL.
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "app/app.h"
#include "library/localfiles.h"

namespace lumora {

namespace {

// The old default download folder: ~/Pictures/lumora.
std::string legacyDownloadDir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    return home.empty() ? std::string() : joinPath(home, "Pictures/lumora");
}

// A header value may not carry a line break (it would start a header of its own) or, for a
// cookie, a separator.
bool headerSafe(std::string_view v, bool cookie) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0' || (cookie && (c == ';' || c == ','))) return false;
    return true;
}

class ClientBody : public RemoteBody {
public:
    explicit ClientBody(std::unique_ptr<HttpStream> s) : s_(std::move(s)) {}
    Result<size_t> read(char* buf, size_t n) override { return s_->read(buf, n); }

private:
    std::unique_ptr<HttpStream> s_;
};

// The relay through the gateway client's long-running HTTP client (600 s, at most 10
// redirects, credentials only where they may follow).
RemoteOpen relayThroughClient(Client& client) {
    return [&client](const RemoteRequest& rq, const Lifetime& life) -> Result<RemoteAnswer> {
        HttpRequest req;
        req.method = "GET";
        req.url = rq.url;
        if (!rq.cookieName.empty() && !rq.cookieValue.empty() && headerSafe(rq.cookieName, true) &&
            headerSafe(rq.cookieValue, true))
            req.credentials.push_back({"Cookie", rq.cookieName + "=" + rq.cookieValue});
        if (!rq.bearer.empty() && headerSafe(rq.bearer, false))
            req.credentials.push_back({"Authorization", "Bearer " + rq.bearer});
        auto stream = client.slow().open(req, life);
        if (!stream.ok()) return Result<RemoteAnswer>::fail(stream.err);
        Result<RemoteAnswer> r;
        r.value.status = stream.value->status();
        r.value.contentType = stream.value->header("Content-Type");
        r.value.body = std::make_unique<ClientBody>(std::move(stream.value));
        return r;
    };
}

}  // namespace

void App::initLibrary() {
    const std::string data = dataDir();
    lib_ = std::make_unique<LibIndex>(joinPath(data, "library.json"), scanForMedia);
    lib_->loadInBackground();
    thumbs_ = std::make_unique<ThumbCache>(joinPath(data, "thumbs"));
    AllowSources src;
    src.folders = [this] {
        Config c = cfg_->get();
        std::vector<std::string> out{c.downloadDir, legacyDownloadDir()};
        out.insert(out.end(), c.extraDirs.begin(), c.extraDirs.end());
        return out;
    };
    src.picked = &picked_;
    src.dirs = &dirs_;
    src.viewable = &viewable_;
    src.thumbsDir = thumbs_->dir();
    src.lib = lib_.get();
    allow_ = std::make_unique<AllowRule>(std::move(src));

    LocalFilesOptions opts;
    opts.allow = allow_.get();
    opts.thumbs = thumbs_.get();
    opts.config = [this] { return cfg_->get(); };
    opts.lifetime = [this] { return reqCtx(); };
    opts.remote = relayThroughClient(*client_);
    routes_ = localFileHandler(std::move(opts));
}

std::vector<std::string> App::libraryFolders() const { return {cfg_->get().downloadDir, legacyDownloadDir()}; }

void bindLibraryMethods(App& app, Bridge& bridge) {
    bridge.add("Library",
               [&app](const json&) { return replyJSONText(libraryWireJSON(app.lib(), app.libraryFolders())); });
    // One page of the listing for a view, and the files of every row that passes its filters.
    bridge.add("LibraryQuery", [&app](const json& args) {
        auto q = libraryQueryFromJSON(argValue(args, 0));
        if (!q.ok()) return replyError(q.err);
        return replyJSONText(libraryQueryWireJSON(app.lib(), app.libraryFolders(), q.value, app.searchTexts()));
    });
    bridge.add("LibraryIds", [&app](const json& args) {
        auto q = libraryQueryFromJSON(argValue(args, 0));
        if (!q.ok()) return replyError(q.err);
        return replyJSONText(libraryIdsWireJSON(app.lib(), app.libraryFolders(), q.value, app.searchTexts()));
    });
    bridge.add("LocalURL", [&app](const json& args) {
        std::string path;
        if (Error e = argString(args, 0, path)) return replyError(e);
        if (path.empty()) return replyValue("");
        // Viewing only: deletion, export and the rest keep to the base rule.
        if (app.allow().admitForView(path)) app.viewable().add(path);
        return replyValue(localURL(path));
    });
}

}  // namespace lumora

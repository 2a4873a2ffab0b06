// The media library's part of the application object: the index bound to library.json, the
// allow rule, the thumbnail cache, the local routes, and the bound methods Library and LocalURL.
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "app.h"
#include "localfiles.h"

namespace lumora {

namespace {

// The old default download folder: ~/Pictures/lumora.
std::string legacyDownloadDir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    return home.empty() ? std::string() : joinPath(home, "Pictures/lumora");
}

}  // namespace

void App::initLibrary() {
    const std::string data = dataDir();
    lib_ = std::make_unique<LibIndex>(joinPath(data, "library.json"), scanForMedia);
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
    // Integration point: the relay borrows the gateway client's long-running HTTP client
    // (relayThroughClient) once the client is part of the application object; until then
    // /remote answers 502.
    routes_ = localFileHandler(std::move(opts));
}

std::vector<std::string> App::libraryFolders() const {
    return {cfg_->get().downloadDir, legacyDownloadDir()};
}

void bindLibraryMethods(App& app, Bridge& bridge) {
    bridge.add("Library", [&app](const json&) {
        json rows = json::array();
        for (const auto& row : libraryRows(app.lib(), app.libraryFolders())) rows.push_back(libRowToJSON(row));
        return replyValue(std::move(rows));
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

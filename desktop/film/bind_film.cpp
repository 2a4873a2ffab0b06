// The film method: ComposeFilm, offered only to the signed-in users
// on the studio's allow-list. The film is saved and recorded like any other result, and its
// progress reaches the page as the "composeProgress" event.
#include <algorithm>
#include <memory>

#include "film/bind_film.h"
#include "film/compose.h"
#include "film/ffmpeg.h"
#include "film/studio_users_json.h"
#include "generate/generate.h"
#include "generate/results.h"

namespace lumora {

namespace {

const std::vector<std::string>& studioUsers() {
    static const std::vector<std::string> users = [] {
        std::vector<std::string> out;
        json v = json::parse(kStudioUsersJSON, nullptr, false);
        if (v.is_array())
            for (const auto& u : v)
                if (u.is_string()) out.push_back(u.get<std::string>());
        return out;
    }();
    return users;
}

bool mayUseStudio(const std::string& user) {
    const auto& users = studioUsers();
    return !user.empty() && std::find(users.begin(), users.end(), user) != users.end();
}

Result<GenResult> composeFor(const FilmDeps& d, const ComposeRequest& req) {
    if (!mayUseStudio(d.user.name())) return Result<GenResult>::fail(Error::of("短剧功能抓紧开发中，敬请期待"));

    ComposeDeps c;
    FFmpegEnv env = systemFFmpegEnv(
        d.exeDir, d.store.installed(), d.store.dataDir(), d.dirWritable,
        [&store = d.store] { return store.get().baseURL; }, d.client);
    c.ensureFFmpeg = [env](const Lifetime& life, const std::function<void(double)>& progress) {
        return ensureFFmpeg(env, life, progress);
    };
    c.allowed = [&allow = d.allow](std::string_view path) { return allow.isAllowedPath(path); };
    LifetimePtr life = d.lifetime();
    c.emit = [emit = d.emit, life](double v) {
        // Only while the page is there to hear it.
        if (!life->cancelled()) emit("composeProgress", v);
    };
    const SaveContext ctx{d.store.get().downloadDir, &d.dirs, &d.clock};
    GenerateRequest asResult;
    asResult.kind = "video";
    c.claim = [&](const std::string& title) {
        asResult.prompt = title;
        return claimResultPath(ctx, ".mp4", asResult);
    };
    c.record = [&](const std::string& path, const std::string& title) {
        ResultMeta meta;
        meta.kind = "video";
        meta.prompt = title;
        meta.ratio = req.ratio;
        meta.duration = filmDuration(req.shots);
        // The film is saved whatever happens to the index.
        (void)d.lib.add(libEntryFor(path, "", meta, d.clock));
    };
    auto saved = composeFilm(req, c, life);
    if (!saved.ok()) return Result<GenResult>::fail(saved.err);
    GenResult r;
    r.savedPath = saved.value;
    r.thumb = localURL(saved.value);
    return {r, {}};
}

}  // namespace

void bindFilmMethods(const FilmDeps& d, Bridge& bridge) {
    bridge.add("ComposeFilm", [d](const json& args) {
        auto req = composeRequestFromJSON(argValue(args, 0));
        if (!req.ok()) return replyError(req.err);
        auto r = composeFor(d, req.value);
        return r.ok() ? replyValue(genResultToJSON(r.value)) : replyError(r.err);
    });
}

}  // namespace lumora

// The film method of the application object: ComposeFilm, offered only to the signed-in users
// on the studio's allow-list. The film is saved and recorded like any other result, and its
// progress reaches the page as the "composeProgress" event.
#include <algorithm>
#include <memory>

#include "app/app.h"
#include "film/compose.h"
#include "film/ffmpeg.h"
#include "film/studio_users_json.h"
#include "generate/generate.h"
#include "generate/results.h"
#include "platform/shell.h"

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

Result<GenResult> composeFor(App& app, const ComposeRequest& req) {
    if (!mayUseStudio(app.userName())) return Result<GenResult>::fail(Error::of("短剧功能抓紧开发中，敬请期待"));

    ComposeDeps d;
    FFmpegEnv env = systemFFmpegEnv(
        app.exeDir(), app.cfg().installed(), app.dataDir(),
        [&app](const std::string& dir) { return app.dirWritable(dir); }, [&app] { return app.cfg().get().baseURL; },
        app.client());
    d.ensureFFmpeg = [env](const Lifetime& life, const std::function<void(double)>& progress) {
        return ensureFFmpeg(env, life, progress);
    };
    d.allowed = [&app](std::string_view path) { return app.allow().isAllowedPath(path); };
    LifetimePtr life = app.reqCtx();
    d.emit = [&app, life](double v) {
        // Only while the page is there to hear it.
        if (!life->cancelled() && app.shell()) app.shell()->emit("composeProgress", v);
    };
    const SaveContext ctx{app.cfg().get().downloadDir, &app.dirs(), &app.clock()};
    GenerateRequest asResult;
    asResult.kind = "video";
    d.claim = [&](const std::string& title) {
        asResult.prompt = title;
        return claimResultPath(ctx, ".mp4", asResult);
    };
    d.record = [&](const std::string& path, const std::string& title) {
        ResultMeta meta;
        meta.kind = "video";
        meta.prompt = title;
        meta.ratio = req.ratio;
        meta.duration = filmDuration(req.shots);
        // The film is saved whatever happens to the index.
        (void)app.lib().add(libEntryFor(path, "", meta, app.clock()));
    };
    auto saved = composeFilm(req, d, life);
    if (!saved.ok()) return Result<GenResult>::fail(saved.err);
    GenResult r;
    r.savedPath = saved.value;
    r.thumb = localURL(saved.value);
    return {r, {}};
}

}  // namespace

void bindFilmMethods(App& app, Bridge& bridge) {
    bridge.add("ComposeFilm", [&app](const json& args) {
        auto req = composeRequestFromJSON(argValue(args, 0));
        if (!req.ok()) return replyError(req.err);
        auto r = composeFor(app, req.value);
        return r.ok() ? replyValue(genResultToJSON(r.value)) : replyError(r.err);
    });
}

}  // namespace lumora

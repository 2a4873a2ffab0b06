// The generation methods: Generate, RedownloadResult, RestoreResult,
// and the reference helpers CheckReference and SaveInboundImage.
#include <chrono>
#include <memory>
#include <thread>

#include "generate/bind_generate.h"
#include "generate/generate.h"
#include "generate/paste.h"
#include "gateway/refcheck.h"
#include "generate/results.h"
#include "recipe/filesource.h"
#include "recipe/readrecipe.h"

namespace lumora {

// `d` is captured by value in several lambdas, but GenerateDeps holds references, so each copy
// still refers to the same store, client, allow rule and path sets. Those objects must outlive
// every handler added to the bridge.
void bindGenerateMethods(const GenerateDeps& d, Bridge& bridge) {
    GeneratorDeps deps;
    deps.client = &d.client;
    deps.lib = &d.lib;
    deps.clock = &d.clock;
    deps.dirs = &d.dirs;
    deps.downloadDir = [d] { return d.store.get().downloadDir; };
    // Read at each save, like `downloadDir`, so turning recipes on or off takes effect for the
    // next download without rebinding.
    deps.writeRecipe = [d] { return d.store.get().writeRecipe; };
    // The lifetime provider is asked again for each job, so each job gets the lifetime of the
    // request running at that time.
    deps.lifetime = [d] { return d.lifetime(); };
    auto gen = std::make_shared<Generator>(std::move(deps));

    // Temporary download files of an earlier run that ended mid-download, swept off the start.
    std::thread([root = d.store.get().downloadDir, now = std::chrono::system_clock::now()] {
        sweepStaleTempFiles(root, now);
    }).detach();

    bridge.add("Generate", [gen](const json& args) {
        auto req = generateRequestFromJSON(argValue(args, 0));
        if (!req.ok()) return replyError(req.err);
        auto r = gen->generate(std::move(req.value));
        return r.ok() ? replyValue(genResultToJSON(r.value)) : replyError(r.err);
    });
    bridge.add("RedownloadResult", [gen](const json& args) {
        std::string url;
        if (Error e = argString(args, 0, url)) return replyError(e);
        auto req = generateRequestFromJSON(argValue(args, 1));
        if (!req.ok()) return replyError(req.err);
        auto r = gen->redownload(url, req.value);
        return r.ok() ? replyValue(genResultToJSON(r.value)) : replyError(r.err);
    });
    bridge.add("RestoreResult", [gen](const json& args) {
        std::string id;
        if (Error e = argString(args, 0, id)) return replyError(e);
        auto r = gen->restore(id);
        return r.ok() ? replyValue(libRowToJSON(r.value)) : replyError(r.err);
    });
    // `CheckReference` never fails on the path itself: any problem found is returned as a value
    // for the page to show.
    bridge.add("CheckReference", [](const json& args) {
        std::string path;
        if (Error e = argString(args, 0, path)) return replyError(e);
        return replyValue(referenceProblem(path));
    });
    // What a file says about how it was made: a path through the allow rule, or the data URL of
    // a file dropped from outside (the paste size limit).
    bridge.add("ReadRecipe", [d](const json& args) {
        std::string what;
        if (Error e = argString(args, 0, what)) return replyError(e);
        // `rfind` anchored at 0 is a prefix test. Text starting with "data:" is decoded as a
        // dropped file's bytes and capped at the paste size limit; anything else is treated as a
        // file path.
        if (what.rfind("data:", 0) == 0) {
            auto bytes = droppedFileBytes(what);
            if (!bytes.ok()) return replyError(bytes.err);
            return replyValue(foundRecipeToJSON(readRecipeBytes(bytes.value)));
        }
        // `openForView` returns a status and a descriptor. Forbidden gets its own message, and
        // every other non-Ok status is reported to the page as a missing file.
        AllowRule::Opened f = d.allow.openForView(what);
        if (f.status == AllowRule::Open::Forbidden) return replyError(Error::of("这个文件不在可访问的范围里"));
        if (f.status != AllowRule::Open::Ok) return replyError(Error::of("文件不存在"));
        // The recipe is read through the descriptor `openForView` returned, not by opening the
        // path again. The bytes read therefore belong to the file that passed the check.
        auto src = fdSource(f.fd.get());
        return replyValue(foundRecipeToJSON(readRecipe(*src)));
    });
    bridge.add("SaveInboundImage", [d](const json& args) {
        std::string dataURL;
        if (Error e = argString(args, 0, dataURL)) return replyError(e);
        auto saved = saveInboundImage(dataURL, defaultPasteFolder(), std::chrono::system_clock::now());
        if (!saved.ok()) return replyError(saved.err);
        // Only a successfully written paste is added to the picked set. The path is also returned,
        // so the page can use it as a reference.
        d.picked.add(saved.value);
        return replyValue(saved.value);
    });
}

}  // namespace lumora

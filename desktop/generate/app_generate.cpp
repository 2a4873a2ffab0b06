// The generation methods of the application object: Generate, RedownloadResult, RestoreResult,
// and the reference helpers CheckReference and SaveInboundImage.
#include <chrono>
#include <memory>
#include <thread>

#include "app/app.h"
#include "generate/generate.h"
#include "generate/paste.h"
#include "generate/refcheck.h"
#include "generate/results.h"

namespace lumora {

// Each bridge handler captures `gen` by value, so every handler holds its own `shared_ptr` to the
// one Generator, and it lives as long as any of them. The lambdas below capture `app` by
// reference, so `app` must outlive the bridge's handlers.
void bindGenerateMethods(App& app, Bridge& bridge) {
    GeneratorDeps deps;
    deps.client = &app.client();
    deps.lib = &app.lib();
    deps.clock = &app.clock();
    deps.dirs = &app.dirs();
    // A lambda rather than a copied string, so each save reads the download folder from the
    // configuration at that moment. A folder changed after binding is used by the next save.
    deps.downloadDir = [&app] { return app.cfg().get().downloadDir; };
    deps.lifetime = [&app] { return app.reqCtx(); };
    auto gen = std::make_shared<Generator>(std::move(deps));

    // Temporary download files of an earlier run that ended mid-download, swept off the start.
    std::thread([root = app.cfg().get().downloadDir, now = std::chrono::system_clock::now()] {
        // The folder and the start time are captured by value before the thread starts. The thread
        // is detached, so binding never waits for the sweep and nothing joins it.
        sweepStaleTempFiles(root, now);
    }).detach();

    // Argument 0 is the request record. A malformed record is answered as an error before the
    // generator or the gateway is touched.
    bridge.add("Generate", [gen](const json& args) {
        auto req = generateRequestFromJSON(argValue(args, 0));
        if (!req.ok()) return replyError(req.err);
        auto r = gen->generate(std::move(req.value));
        return r.ok() ? replyValue(genResultToJSON(r.value)) : replyError(r.err);
    });
    // The URL comes first and the original request second. The request decides the save folder and
    // the library metadata of the fetched file.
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
    bridge.add("CheckReference", [](const json& args) {
        std::string path;
        if (Error e = argString(args, 0, path)) return replyError(e);
        return replyValue(referenceProblem(path));
    });
    bridge.add("SaveInboundImage", [&app](const json& args) {
        std::string dataURL;
        if (Error e = argString(args, 0, dataURL)) return replyError(e);
        auto saved = saveInboundImage(dataURL, defaultPasteFolder(), std::chrono::system_clock::now());
        if (!saved.ok()) return replyError(saved.err);
        // The saved path joins the picked set before it is returned to the page.
        app.picked().add(saved.value);
        return replyValue(saved.value);
    });
}

}  // namespace lumora

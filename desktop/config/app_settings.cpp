// Bound methods of the configuration: GetSettings and SaveSettings.
#include "app/app.h"

namespace lumora {

// GetSettings reads a snapshot from app.cfg() and its corrupt flag. SaveSettings goes through
// update, so applySettings runs on that store's config and downloadDir is left as it is.
void bindSettingsMethods(App& app, Bridge& bridge) {
    bridge.add("GetSettings", [&app](const json&) {
        // Concurrency and page size are clamped on the way out, so a stored 0 reads as 10 and 60.
        return replyValue(settingsToJSON(settingsFrom(app.cfg().get(), app.cfg().corrupt())));
    });
    bridge.add("SaveSettings", [&app](const json& args) {
        auto view = settingsFromJSON(argValue(args, 0));
        // A malformed argument 0 stops here, before the config is touched.
        if (!view.ok()) return replyError(wrap("设置格式不对", view.err));
        return replyVoid(app.cfg().update([&](Config& c) { applySettings(c, view.value); }));
    });
}

}  // namespace lumora

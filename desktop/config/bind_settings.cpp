// Bound methods of the configuration: GetSettings and SaveSettings.
#include "config/bind_settings.h"

namespace lumora {

// The deps hold a Store reference, copied into each handler, so that store must outlive the
// bridge's handlers.
void bindSettingsMethods(const SettingsDeps& d, Bridge& bridge) {
    bridge.add("GetSettings",
               [d](const json&) { return replyValue(settingsToJSON(settingsFrom(d.store.get(), d.store.corrupt()))); });
    bridge.add("SaveSettings", [d](const json& args) {
        auto view = settingsFromJSON(argValue(args, 0));
        // A non-object argument or a member FieldReader rejects fails the parse, so nothing is
        // applied or saved.
        if (!view.ok()) return replyError(wrap("设置格式不对", view.err));
        return replyVoid(d.store.update([&](Config& c) { applySettings(c, view.value); }));
    });
}

}  // namespace lumora

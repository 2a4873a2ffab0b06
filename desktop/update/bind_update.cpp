// The update methods: CheckUpdate and ApplyUpdate.
#include "update/bind_update.h"

namespace lumora {

void bindUpdateMethods(const UpdateDeps& d, Bridge& bridge) {
    // Capturing d by value keeps the updater reference and the lifetime getter inside each handler
    // after the UpdateDeps argument is gone.
    bridge.add("CheckUpdate", [d](const json&) {
        auto r = d.updater.check(*d.lifetime());
        return r.ok() ? replyValue(toJSON(r.value)) : replyError(r.err);
    });
    bridge.add("ApplyUpdate", [d](const json&) {
        Error e = d.updater.apply(*d.lifetime());
        return e ? replyError(e) : replyValue(nullptr);
    });
}

}  // namespace lumora

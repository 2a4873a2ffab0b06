// The adoption methods: PreviousInstall, AdoptPrevious and DismissPreviousInstall.
#include "config/bind_adopt.h"

namespace lumora {

namespace {
json toJSON(const PrevInstall& p) { return json{{"dir", p.dir}, {"works", p.works}}; }
}  // namespace

// Each handler copies the deps, whose adopter is a reference, so the Adopter must outlive every
// handler the bridge keeps.
void bindAdoptMethods(const AdoptDeps& d, Bridge& bridge) {
    bridge.add("PreviousInstall", [d](const json&) {
        auto prev = d.adopter.previous();
        // With no earlier install the reply is null; otherwise it is an object with dir and works.
        return prev ? replyValue(toJSON(*prev)) : replyValue(nullptr);
    });
    bridge.add("AdoptPrevious", [d](const json&) {
        Error e = d.adopter.adopt();
        // A failed adoption becomes an error reply; success answers null.
        return e ? replyError(e) : replyValue(nullptr);
    });
    bridge.add("DismissPreviousInstall", [d](const json&) {
        d.adopter.dismiss();
        return replyValue(nullptr);
    });
}

}  // namespace lumora

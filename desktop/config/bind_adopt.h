#pragma once
// Taking over an earlier installation: PreviousInstall, AdoptPrevious, DismissPreviousInstall.
#include "bridge/bridge.h"
#include "config/adopt.h"

namespace lumora {

struct AdoptDeps {
    Adopter& adopter;
};

void bindAdoptMethods(const AdoptDeps& d, Bridge& bridge);

}  // namespace lumora

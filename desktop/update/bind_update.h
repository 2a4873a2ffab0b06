#pragma once
// Self-update's bound methods: CheckUpdate and ApplyUpdate.
#include <functional>

#include "base/lifetime.h"
#include "bridge/bridge.h"
#include "update/update.h"

namespace lumora {

struct UpdateDeps {
    Updater& updater;
    std::function<LifetimePtr()> lifetime;  // the running request's
};

void bindUpdateMethods(const UpdateDeps& d, Bridge& bridge);

}  // namespace lumora

#pragma once
// The configuration's bound methods: GetSettings and SaveSettings.
#include "bridge/bridge.h"
#include "config/store.h"

namespace lumora {

struct SettingsDeps {
    Store& store;
};

void bindSettingsMethods(const SettingsDeps& d, Bridge& bridge);

}  // namespace lumora

#pragma once
// The generation methods: Generate, RedownloadResult, RestoreResult, and the reference helpers
// CheckReference and SaveInboundImage, and ReadRecipe.
#include <functional>

#include "base/lifetime.h"
#include "base/paths.h"
#include "bridge/bridge.h"
#include "config/store.h"
#include "gateway/client.h"
#include "library/libindex.h"
#include "library/localfiles.h"

namespace lumora {

struct GenerateDeps {
    Store& store;
    Client& client;
    LibIndex& lib;
    const AllowRule& allow;  // the files a dropped-on path may name
    PathSet& picked;         // files the page chose or pasted
    PathSet& dirs;           // folders the page chose
    Clock& clock;
    std::function<LifetimePtr()> lifetime;  // the running request's
};

void bindGenerateMethods(const GenerateDeps& d, Bridge& bridge);

}  // namespace lumora

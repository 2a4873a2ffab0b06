#pragma once
// The film method: ComposeFilm, offered only to the signed-in users on the studio's allow-list.
#include <functional>
#include <string>

#include "base/current_user.h"
#include "base/lifetime.h"
#include "base/paths.h"
#include "bridge/bridge.h"
#include "config/store.h"
#include "gateway/client.h"
#include "library/libindex.h"
#include "library/library.h"

namespace lumora {

struct FilmDeps {
    Store& store;
    Client& client;
    LibIndex& lib;
    const AllowRule& allow;
    PathSet& dirs;  // folders the page chose
    Clock& clock;
    const CurrentUser& user;
    std::string exeDir;                                   // the running program's folder
    std::function<bool(const std::string&)> dirWritable;  // the store's write probe
    std::function<LifetimePtr()> lifetime;                // the running request's
    // An event to the page ("composeProgress"); nothing while no shell is there.
    std::function<void(const std::string&, const json&)> emit;
};

void bindFilmMethods(const FilmDeps& d, Bridge& bridge);

}  // namespace lumora

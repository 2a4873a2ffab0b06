// The media library's bound methods Library, LibraryQuery, LibraryIds and LocalURL, and the
// relay and folders the application object builds the library's routes and allow rule from.
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "library/bind_library.h"
#include "library/localfiles.h"

namespace lumora {

std::string legacyDownloadDir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    return home.empty() ? std::string() : joinPath(home, "Pictures/lumora");
}

void bindLibraryMethods(const LibraryDeps& d, Bridge& bridge) {
    bridge.add("Library", [d](const json&) { return replyJSONText(libraryWireJSON(d.lib, d.folders())); });
    // One page of the listing for a view, and the files of every row that passes its filters.
    bridge.add("LibraryQuery", [d](const json& args) {
        auto q = libraryQueryFromJSON(argValue(args, 0));
        if (!q.ok()) return replyError(q.err);
        return replyJSONText(libraryQueryWireJSON(d.lib, d.folders(), q.value, d.searchTexts));
    });
    bridge.add("LibraryIds", [d](const json& args) {
        auto q = libraryQueryFromJSON(argValue(args, 0));
        if (!q.ok()) return replyError(q.err);
        return replyJSONText(libraryIdsWireJSON(d.lib, d.folders(), q.value, d.searchTexts));
    });
    bridge.add("LocalURL", [d](const json& args) {
        std::string path;
        if (Error e = argString(args, 0, path)) return replyError(e);
        if (path.empty()) return replyValue("");
        // Viewing only: deletion, export and the rest keep to the base rule.
        if (d.allow.admitForView(path)) d.viewable.add(path);
        return replyValue(localURL(path));
    });
}

}  // namespace lumora

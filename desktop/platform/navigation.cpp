#include "platform/navigation.h"

#include <string>

#include "platform/browser.h"

namespace lumora {

namespace {
// `uri` is `origin` itself or starts with it followed by a path, query or fragment, so that
// "http://127.0.0.1:2000" does not admit "http://127.0.0.1:20001/".
bool within(std::string_view uri, std::string_view origin) {
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
    if (uri.size() == origin.size()) return true;
    char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}
}  // namespace

Navigation judgeNavigation(std::string_view uri, std::string_view origin) {
    if (!origin.empty() && within(uri, origin)) return Navigation::Stay;
    if (uri == "about:blank") return Navigation::Stay;
    if (browserMayOpen(std::string(uri))) return Navigation::OpenInBrowser;
    return Navigation::Refuse;
}

}  // namespace lumora

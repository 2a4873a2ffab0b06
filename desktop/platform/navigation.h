#pragma once
// Where the window lets the page go: its own server's pages stay in the window, web links go
// to the system browser, anything else is refused.
#include <string_view>

namespace lumora {

enum class Navigation {
    Stay,           // this program's own page
    OpenInBrowser,  // an http or https address elsewhere
    Refuse,         // file:, data:, other schemes, malformed addresses
};

// `origin` is the server's "http://127.0.0.1:<port>".
Navigation judgeNavigation(std::string_view uri, std::string_view origin);

}  // namespace lumora

#pragma once
// The desktop window: GTK 3 hosting a WebKitGTK web view that shows the loopback server's
// page. Defined in window_gtk.cpp (the lumora_gtk library).
#include <functional>
#include <string>

#include "base/error.h"
#include "base/lifetime.h"

namespace lumora {

struct WindowOptions {
    std::string title;
    int width = 1320;
    int height = 860;
    int minWidth = 1080;
    int minHeight = 680;
    std::string url;         // first address (signs the web view in)
    std::string origin;      // "http://127.0.0.1:<port>": what stays in the window
    std::string webviewDir;  // the web view's data (local storage) lives here
    // Web links the page follows go here (the system browser).
    std::function<void(const std::string& url)> openExternal;
    // Closing the window cancels it; cancelling it closes the window.
    LifetimePtr life;
    // Test hook: when set, every 300 ms after the page has loaded, the page's title and text,
    // one value from its local storage and the answer of an AppVersion call made from inside
    // the page are written here as JSON; a non-empty probeMark is first stored in local storage.
    std::string probeFile;
    std::string probeMark;
    // Test hook: a video the page plays from the /local route and seeks in (state in the probe).
    std::string probeVideo;
    // Test hook: the body of an async function run inside every probe; what it returns is the
    // probe's "steps" field (a test drives the page through its own controls with it).
    std::string probeSteps;
};

// Runs on the calling thread, which must be the process's main thread, until the window has
// closed. An error when GTK cannot open a window.
Error runWindow(const WindowOptions& opts);

}  // namespace lumora

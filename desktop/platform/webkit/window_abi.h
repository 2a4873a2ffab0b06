#pragma once
// The boundary between the program and its window module. The module (window_module.cpp) is
// the only code that links WebKitGTK, which alone costs about 45 MB of resident memory and a
// sixth of a second of loading; serve mode never loads it. The program carries the module's
// bytes inside the executable and loads them only when it opens a window (window_gtk.cpp).
// Plain C types only: the module shares no C++ objects with the program.
#ifdef __cplusplus
extern "C" {
#endif

#define LUMORA_WINDOW_ABI 2

enum LumoraNavigation { LUMORA_NAV_STAY = 0, LUMORA_NAV_BROWSER = 1, LUMORA_NAV_REFUSE = 2 };

struct LumoraWindowOptions {
    int abi;  // LUMORA_WINDOW_ABI
    const char* title;
    // The application id: the window's class (WM_CLASS), which the desktop file's StartupWMClass
    // names, and the icon's name in the icon theme.
    const char* appId;
    // The icon as SVG bytes, for when the icon theme has none (a copy run from its build folder).
    const unsigned char* iconSVG;
    unsigned long iconSVGSize;
    int width, height, minWidth, minHeight;
    const char* url;         // first address (signs the web view in)
    const char* webviewDir;  // the web view's data folder (local storage)
    const char* cacheDir;
    // Test hook: when non-empty, this async function body runs in the page every 300 ms after
    // it has loaded, and the text it returns goes to probeResult.
    const char* probeScript;

    void* host;  // handed back to every callback
    // Where a navigation may go (LumoraNavigation).
    int (*judgeNavigation)(void* host, const char* uri);
    // An http(s) link for the system browser.
    void (*openExternal)(void* host, const char* uri);
    // The window has closed (runs on the GTK thread, before lumora_window_run returns).
    void (*closed)(void* host);
    void (*probeResult)(void* host, const char* text);
};

// Runs the window on the calling thread (the process's main thread) until it has closed.
// 0 when it ran; 1 when GTK could not open a display; 2 on an ABI mismatch.
typedef int (*LumoraWindowRun)(const struct LumoraWindowOptions* options);
// Asks the window to close; safe from any thread, and before or after it opened.
typedef void (*LumoraWindowClose)(void);

#ifdef __cplusplus
}
#endif

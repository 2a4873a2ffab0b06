// Opens the window through the window module that the executable carries (window_abi.h): its
// bytes go to an anonymous memory file, which is loaded like any shared library. Only the
// desktop mode pays for WebKitGTK; serve mode never maps it.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/version.h"
#include "base/fileio.h"
#include "base/jsonio.h"
#include "base/paths.h"
#include "platform/navigation.h"
#include "platform/webkit/window_abi.h"
#include "platform/window.h"

// Defined by webkit/module_blob.cpp, which only the executable links.
extern "C" const unsigned char lumora_window_module_start[];
extern "C" const unsigned char lumora_window_module_end[];
extern "C" const unsigned char lumora_icon_svg_start[];
extern "C" const unsigned char lumora_icon_svg_end[];

namespace lumora {

namespace {

struct Host {
    WindowOptions opts;
};

int judge(void* host, const char* uri) {
    switch (judgeNavigation(uri, static_cast<Host*>(host)->opts.origin)) {
        case Navigation::Stay:
            return LUMORA_NAV_STAY;
        case Navigation::OpenInBrowser:
            return LUMORA_NAV_BROWSER;
        case Navigation::Refuse:
            break;
    }
    return LUMORA_NAV_REFUSE;
}

void openExternal(void* host, const char* uri) {
    auto* h = static_cast<Host*>(host);
    if (h->opts.openExternal) h->opts.openExternal(uri);
}

void closed(void* host) {
    auto* h = static_cast<Host*>(host);
    if (h->opts.life) h->opts.life->cancel();
}

void probeResult(void* host, const char* text) {
    writeFileAtomic(static_cast<Host*>(host)->opts.probeFile, text, 0600);
}

// Reads what the page shows and makes one bridge call from inside the page, the way its own
// scripts do (see WindowOptions::probeFile).
// With a video, the page plays it from the program's /local route once and seeks to its middle;
// each probe reports how far that has got. Steps run last, each probe, with their answer in it.
std::string probeScript(const std::string& mark, const std::string& video, const std::string& steps) {
    return "var mark = " + dumpWireJSON(mark) + ", videoPath = " + dumpWireJSON(video) +
           ";\n"
           "if (mark) localStorage.setItem('lumora.testProbe', mark);\n"
           "var version = null, error = null;\n"
           "try { version = await window.lumora.call('AppVersion'); }\n"
           "catch (e) { error = String((e && e.message) || e); }\n"
           "if (videoPath && !window.lumoraVideoProbe) {\n"
           "  var seek = window.lumoraVideoProbe = { state: 'loading' };\n"
           "  window.lumora.call('LocalURL', videoPath).then(function (url) {\n"
           "    var v = document.createElement('video');\n"
           "    v.muted = true; v.preload = 'auto';\n"
           "    v.onerror = function () { seek.state = 'error'; seek.error = 'media error ' + (v.error && "
           "v.error.code); };\n"
           "    v.onloadedmetadata = function () {\n"
           "      seek.state = 'seeking'; seek.duration = v.duration;\n"
           "      seek.seekableEnd = v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0;\n"
           "      v.currentTime = v.duration / 2;\n"
           "    };\n"
           "    v.onseeked = function () { seek.state = 'seeked'; seek.at = v.currentTime; };\n"
           "    v.src = url; document.body.appendChild(v);\n"
           "  }, function (e) { seek.state = 'error'; seek.error = String((e && e.message) || e); });\n"
           "}\n"
           "var steps = null;\n"
           "try { steps = await (async function () {\n" +
           steps +
           "\n})(); }\n"
           "catch (e) { steps = { error: String((e && e.message) || e) }; }\n"
           "return JSON.stringify({ title: document.title, path: location.pathname,\n"
           "  text: document.body ? document.body.innerText.slice(0, 4000) : '',\n"
           "  probe: localStorage.getItem('lumora.testProbe'), keys: Object.keys(localStorage),\n"
           "  version: version, error: error, videoSeek: window.lumoraVideoProbe || null, steps: steps });\n";
}

struct Module {
    LumoraWindowRun run = nullptr;
    LumoraWindowClose close = nullptr;
};

Result<Module> loadModule() {
    using R = Result<Module>;
    const size_t size = static_cast<size_t>(lumora_window_module_end - lumora_window_module_start);
    int fd = ::memfd_create("lumora-window", MFD_CLOEXEC);
    if (fd < 0) return R::fail(Error::of("无法加载窗口组件：无法创建内存文件"));
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, lumora_window_module_start + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return R::fail(Error::of("无法加载窗口组件：写入失败"));
        }
        done += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);  // the mapping stays
    if (!lib) {
        const char* why = ::dlerror();
        return R::fail(Error::of(std::string("无法加载窗口组件: ") + (why ? why : "")));
    }
    Module m;
    m.run = reinterpret_cast<LumoraWindowRun>(::dlsym(lib, "lumora_window_run"));
    m.close = reinterpret_cast<LumoraWindowClose>(::dlsym(lib, "lumora_window_close"));
    if (!m.run || !m.close) return R::fail(Error::of("无法加载窗口组件：入口缺失"));
    return {m, {}};
}

}  // namespace

Error runWindow(const WindowOptions& opts) {
    auto module = loadModule();
    if (!module.ok()) return module.err;

    // Never freed: the module may call back until the process ends.
    auto* host = new Host{opts};
    std::string cacheDir = joinPath(opts.webviewDir, "cache");
    std::string probe =
        opts.probeFile.empty() ? std::string() : probeScript(opts.probeMark, opts.probeVideo, opts.probeSteps);

    LumoraWindowOptions options{};
    options.abi = LUMORA_WINDOW_ABI;
    options.title = host->opts.title.c_str();
    options.appId = kAppId;
    options.iconSVG = lumora_icon_svg_start;
    options.iconSVGSize = static_cast<unsigned long>(lumora_icon_svg_end - lumora_icon_svg_start);
    options.width = opts.width;
    options.height = opts.height;
    options.minWidth = opts.minWidth;
    options.minHeight = opts.minHeight;
    options.url = host->opts.url.c_str();
    options.webviewDir = host->opts.webviewDir.c_str();
    options.cacheDir = cacheDir.c_str();
    options.probeScript = probe.c_str();
    options.host = host;
    options.judgeNavigation = judge;
    options.openExternal = openExternal;
    options.closed = closed;
    options.probeResult = probeResult;

    // Ending the lifetime elsewhere (a signal, a quit from the native side) closes the window.
    if (opts.life) opts.life->onCancel([close = module.value.close] { close(); });

    switch (module.value.run(&options)) {
        case 0:
            return {};
        case 1:
            return Error::of("无法打开窗口：连接不到显示服务");
        default:
            return Error::of("无法打开窗口：窗口组件版本不符");
    }
}

}  // namespace lumora

// libFuzzer target over the bridge's argument decoding: the fuzzer's bytes become a method name
// and a request body, decoded as the server does, and the real App (with fake platform layers,
// a private data folder and a gateway address where nothing answers) runs the call. Every method
// must answer a result or an error: no crash, leak or undefined behaviour, and no file written
// or created outside the fixture's folder.
// Built and run by scripts/fuzz.sh.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>

#include "app/app.h"
#include "base/lifetime.h"
#include "base/paths.h"
#include "config/secrets.h"
#include "platform/dialogs.h"

using namespace lumora;

namespace {

std::string root;  // the fixture's folder: HOME, data folder, download folder
bool inCall = false;

struct NoTrash : Trash {
    Error trash(const std::string&) override { return Error::of("fuzz: no trash"); }
};
struct NoFileManager : FileManager {
    Error reveal(const std::string&) override { return {}; }
    Error openFolder(const std::string&) override { return {}; }
};
struct NoClipboard : Clipboard {
    Error set(ClipFormat, const std::string&) override { return {}; }
};
struct NoBrowser : Browser {
    void launch(const std::string&) override {}
};

struct Fixture {
    App* app = nullptr;
    std::vector<std::string> methods;

    Fixture() {
        char tmpl[] = "/tmp/lumora-bridge-fuzz-XXXXXX";
        root = ::mkdtemp(tmpl);
        // Nothing may reach the real user's folders.
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::unsetenv("LUMORA_FFMPEG");
        for (const char* d : {"home", "config", "share", "run", "app", "data"})
            std::filesystem::create_directories(root + "/" + d);
        StoreEnv env;
        env.exeDir = root + "/app";
        env.dataDirOverride = root + "/data";
        env.homeDir = root + "/home";
        env.defaultBaseURL = "http://127.0.0.1:9";  // the discard port: nothing answers
        env.dirWritable = [](const std::string&) { return true; };
        env.unixNow = [] { return int64_t{1700000000}; };
        env.sealer = std::make_shared<KeyFileSealer>(root + "/share/seal.key");
        AppOptions opts;
        opts.storeEnv = env;
        // Retries wait between attempts (a download waits seconds); a unit must not.
        opts.clock = std::make_shared<FakeClock>();
        opts.browser = std::make_shared<NoBrowser>();
        opts.client.httpTotal = std::chrono::milliseconds(500);
        opts.client.slowTotal = std::chrono::milliseconds(500);
        opts.files = {std::make_shared<NoTrash>(), std::make_shared<NoFileManager>(), std::make_shared<NoDialogs>(),
                      std::make_shared<NoClipboard>()};
        app = App::create(opts);
        // Adoption and the update start another program and end this one.
        for (const auto& m : app->bridge().names())
            if (m != "AdoptPrevious" && m != "ApplyUpdate") methods.push_back(m);
    }
};

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

void checkWrite(const char* path, int flags) {
    if (!inCall || !writes(flags)) return;
    auto abs = absClean(path);
    if (abs && pathWithin(*abs, root)) return;
    std::fprintf(stderr, "wrote outside the fixture's folder: %s\n", path);
    std::abort();
}

}  // namespace

// Every open the program makes goes through here (linked with --wrap=open,--wrap=open64).
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    checkWrite(path, flags);
    return __real_open(path, flags, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fx;
    if (size == 0 || fx.methods.empty()) return 0;
    const std::string& method = fx.methods[data[0] % fx.methods.size()];
    // The body as the server takes it: JSON, and only an array reaches the method.
    auto parsed = parseJSON(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!parsed.ok() || !parsed.value.is_array()) return 0;
    inCall = true;
    BridgeReply reply = fx.app->bridge().call(method, parsed.value);
    inCall = false;
    // What the server would send must be writable.
    std::string text;
    appendResultText(text, reply);
    if (!reply.error && text.empty()) std::abort();
    return 0;
}

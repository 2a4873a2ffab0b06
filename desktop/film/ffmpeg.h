#pragma once
// Where the film composer's ffmpeg comes from: one named by LUMORA_FFMPEG, an "ffmpeg.exe"
// installed beside the program or in the data folder, the system's "ffmpeg" on PATH, or, when
// there is none, the build the gateway publishes, downloaded once, verified against its
// published SHA-256, checked to run here and kept for later films.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/lifetime.h"
#include "base/error.h"
#include "gateway/client.h"

namespace lumora {

inline constexpr const char* kFFmpegExeName = "ffmpeg.exe";
inline constexpr const char* kFFmpegManifestPath = "/assets/desktop/ffmpeg.json";
inline constexpr const char* kFFmpegExePath = "/assets/desktop/ffmpeg.exe";

// The gateway's "/assets/desktop/ffmpeg.json". Empty `sha256`: nothing is published.
struct FFmpegManifest {
    std::string sha256;
    int64_t size = 0;
};
// Lenient: a body that is not a JSON object, or members of another type, leave the fields empty.
FFmpegManifest parseFFmpegManifest(std::string_view body);

// Everything the lookup and the download read from the machine, injectable for tests.
struct FFmpegEnv {
    std::string exeDir;  // the running program's folder
    // The running copy is the installed program: its folder belongs to the package manager, so
    // ffmpeg is neither looked for nor kept there, and the system's ffmpeg comes first.
    bool installed = false;
    std::string dataDir;     // the folder of config.json
    std::string override;    // the value of LUMORA_FFMPEG
    std::string searchPath;  // the value of PATH
    std::function<bool(const std::string& dir)> dirWritable;
    std::function<std::string()> baseURL;  // read at every call
    const HttpClient* http = nullptr;      // the manifest (30 s)
    const HttpClient* slow = nullptr;      // the executable (10 min)
    size_t bufferBytes = 512 * 1024;
    uint64_t maxExeBytes = 300ull << 20;
    size_t maxManifestBytes = 64 * 1024;
    std::chrono::milliseconds versionCheckLimit{10000};
};

// The environment of this process (LUMORA_FFMPEG, PATH) around the store's folders.
FFmpegEnv systemFFmpegEnv(std::string exeDir, bool installed, std::string dataDir,
                          std::function<bool(const std::string&)> dirWritable, std::function<std::string()> baseURL,
                          const Client& client);

// The first of: LUMORA_FFMPEG when something exists there; "ffmpeg.exe" beside the program;
// "ffmpeg.exe" in the data folder; "ffmpeg" on PATH. For the installed program: LUMORA_FFMPEG,
// "ffmpeg" on PATH, "ffmpeg.exe" in the data folder. All but LUMORA_FFMPEG count only regular
// executable files. "" when none.
std::string findFFmpeg(const FFmpegEnv& env);

// findFFmpeg, else download and install: beside the program when that folder is writable and
// is not the installed program's, else in the data folder. One download runs at a time in this process; a second
// caller waits for it (as long as its own lifetime lasts) and then finds the installed file.
// `progress` gets download fractions in [0, 1] that never decrease.
Result<std::string> ensureFFmpeg(const FFmpegEnv& env, const Lifetime& life,
                                 const std::function<void(double)>& progress);

}  // namespace lumora

// libFuzzer target over the readers of the data folder's two records: the fuzzer's bytes
// become library.json or config.json in a fresh folder, the real reader takes them in (LibIndex,
// Store) and one change is made. Whatever the bytes were:
//   - the file written afterwards parses and holds the change, on top of exactly what the
//     input held when the input parsed (nothing when it did not);
//   - input that did not parse is kept aside byte for byte (library.json.bad-*,
//     config.json.unreadable-*), and input that parsed is never kept aside;
//   - no temporary file is left behind.
// The first byte picks the file and the change; the rest is the file.
// Built and run by scripts/fuzz.sh.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "base/jsonio.h"
#include "config/secrets.h"
#include "config/store.h"
#include "library/libindex.h"

using namespace lumora;
namespace fs = std::filesystem;

namespace {

std::string root;  // the fixture's folder; each input gets an empty `data` folder in it

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "datafiles: %s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

// The files in `dir` whose names start with `prefix`.
std::vector<std::string> named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().rfind(prefix, 0) == 0) out.push_back(f.path().string());
    return out;
}

std::string freshFolder() {
    const std::string dir = root + "/data";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

// Nothing but white space (after a byte-order mark): nothing to lose, so keeping it aside is
// optional.
bool blank(std::string_view s) {
    if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

void library(std::string_view input, bool hideAfter) {
    const std::string dir = freshFolder();
    const std::string path = dir + "/library.json";
    if (writeFileAtomic(path, std::string(input), 0600)) fail("could not set up library.json", input);
    auto before = parseLibrary(input);

    LibEntry added;
    added.id = "loc_fuzz";
    added.ts = 1700000000;
    added.kind = "image";
    added.prompt = "新的结果";
    added.path = dir + "/新的结果.png";
    added.url = "https://storage.example/new.png";
    {
        LibIndex index(path);
        if (index.add(added)) fail("the addition failed", input);
        // A whole rewrite after the addition's copy.
        if (hideAfter && !index.setHidden({added.path}, true).ok()) fail("hiding failed", input);
    }
    added.hidden = hideAfter;

    auto after = readFile(path);
    if (!after.ok()) fail("library.json is gone", input);
    auto parsed = parseLibrary(after.value);
    if (!parsed.ok()) fail("library.json does not parse after the change", input);
    std::vector<LibEntry> want{added};
    if (before.ok()) want.insert(want.end(), before.value.begin(), before.value.end());
    if (parsed.value != want) fail("library.json does not hold the addition on top of what was there", input);

    const auto aside = named(dir, "library.json.bad-");
    if (before.ok()) {
        if (!aside.empty()) fail("a readable library.json was kept aside", input);
    } else {
        if (aside.size() > 1 || (aside.empty() && !blank(input)))
            fail("the unreadable library.json was not kept aside once", input);
        if (!aside.empty()) {
            auto kept = readFile(aside[0]);
            if (!kept.ok() || kept.value != input) fail("the kept library.json is not the input", input);
        }
    }
    if (!named(dir, "library.json.tmp-").empty()) fail("a temporary library.json is left", input);
}

void config(std::string_view input) {
    const std::string dir = freshFolder();
    const std::string path = dir + "/config.json";
    if (writeFileAtomic(path, std::string(input), 0600)) fail("could not set up config.json", input);
    StoreEnv env;
    env.exeDir = root + "/app";
    env.dataDirOverride = dir;
    env.homeDir = root + "/home";
    env.defaultBaseURL = "https://gateway.example";
    env.dirWritable = [](const std::string&) { return true; };
    env.unixNow = [] { return int64_t{1700000000}; };
    env.sealer = std::make_shared<KeyFileSealer>(root + "/seal.key");
    auto store = Store::open(env);
    const bool unreadable = store->corrupt();
    // Text that is no JSON object can never be a configuration.
    auto json = parseJSON(input);
    if ((!json.ok() || !json.value.is_object()) && !unreadable)
        fail("a config.json that is no object was taken", input);
    if (store->update([](Config& c) { c.theme = "fuzz-theme"; })) fail("the save failed", input);

    auto after = readFile(path);
    if (!after.ok()) fail("config.json is gone", input);
    auto parsed = parseJSON(after.value);
    if (!parsed.ok() || !parsed.value.is_object()) fail("config.json does not parse after the save", input);
    if (parsed.value.value("theme", "") != "fuzz-theme") fail("config.json does not hold the change", input);

    const auto aside = named(dir, "config.json.unreadable-");
    if (unreadable) {
        if (aside.size() != 1) fail("the unreadable config.json was not kept aside once", input);
        auto kept = readFile(aside[0]);
        if (!kept.ok() || kept.value != input) fail("the kept config.json is not the input", input);
    } else if (!aside.empty()) {
        fail("a readable config.json was kept aside", input);
    }
    if (!named(dir, "config.json.tmp-").empty()) fail("a temporary config.json is left", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (root.empty()) {
        // In memory where there is one: every change is fsynced.
        std::string tmpl = (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string()) +
                           "/lumora-datafiles-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        root = tmpl;
        fs::create_directories(root + "/app");
        fs::create_directories(root + "/home");
    }
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        config(input);
    else
        library(input, (data[0] & 2) != 0);
    return 0;
}

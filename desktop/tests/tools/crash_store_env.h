#pragma once
// The store set-up the crash writer (crash_writer.cpp) runs with, shared with the test that reads
// what it left, so both open the same config.json with the same sealing key.
#include <memory>
#include <string>

#include "config/secrets.h"
#include "config/store.h"

namespace lumora {

inline StoreEnv crashStoreEnv(const std::string& dir) {
    StoreEnv env;
    env.exeDir = dir + "/../app";
    env.dataDirOverride = dir;
    env.homeDir = dir + "/../home";
    env.defaultBaseURL = "https://gateway.example";
    env.dirWritable = [](const std::string&) { return true; };
    env.unixNow = [] { return int64_t{1700000000}; };
    env.sealer = std::make_shared<KeyFileSealer>(dir + "/../share/seal.key");
    return env;
}

}  // namespace lumora

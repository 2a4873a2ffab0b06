#pragma once
// Starting a program that outlives this one (the successor after an update or an adoption),
// waiting for an earlier instance to end, and the running executable's own path.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumora {

struct SpawnRequest {
    std::string exe;                // absolute path
    std::vector<std::string> args;  // without the program name
    std::string workDir;
};

class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;
    // Starts the program detached (its own session, stdin from /dev/null, output inherited,
    // no other descriptors) and does not wait for it. An error when it could not be started.
    virtual Error start(const SpawnRequest& req) = 0;
};

std::shared_ptr<ProcessStarter> makeProcessStarter();

// Resolves /proc/self/exe once; later calls answer the first result. Called first thing at
// start, because after the running file is renamed the link names the renamed file.
const std::string& runningExePath();

int currentPid();

// Waits until process `pid` has ended (or is a zombie waiting for its parent), at most
// `limit`; true when it ended.
bool waitForProcessEnd(int pid, std::chrono::milliseconds limit);

}  // namespace lumora

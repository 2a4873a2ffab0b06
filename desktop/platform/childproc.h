#pragma once
// A child process with no window and no terminal: started from an absolute path with an exact
// argument list (never a shell), in a process group of its own that is killed whole when the
// time limit passes or the caller's lifetime ends, so no grandchild outlives it. Standard
// output and standard error arrive together on one pipe that is drained while the child runs.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/lifetime.h"
#include "base/error.h"

namespace lumora {

struct ChildOptions {
    // 0: no limit of its own (the lifetime still ends it).
    std::chrono::milliseconds timeLimit{0};
    // How much of the combined output is kept: all of it up to `keepBytes` (the rest is
    // dropped), or only the last `keepBytes`, starting on a UTF-8 boundary.
    enum class Keep { Head, Tail } keep = Keep::Tail;
    size_t keepBytes = 64 * 1024;
};

enum class ChildEnd {
    Exited,       // `code` is the exit status
    Signaled,     // `code` is the signal number
    TimedOut,     // the time limit passed; the group was killed
    Cancelled,    // the lifetime ended; the group was killed
    StartFailed,  // nothing ran; `startError` says why
};

struct ChildResult {
    ChildEnd end = ChildEnd::StartFailed;
    int code = 0;
    std::string output;
    bool outputCut = false;  // more output came than was kept
    Error startError;        // the cause, in its plain system words (errno text)
    bool succeeded() const { return end == ChildEnd::Exited && code == 0; }
};

// Runs argv[0] (an absolute path) with argv, standard input from /dev/null, and waits for it
// on the calling thread. The child dies with this process as well (parent-death signal).
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& opts, const Lifetime& life);

// The last at most `n` bytes of `s`, moved forward past UTF-8 continuation bytes so the text
// never starts inside a character.
std::string_view utf8Tail(std::string_view s, size_t n);

}  // namespace lumora

#pragma once
// The command line and the choices made from it before anything starts:
//   lumora [--serve] [--port N] [--data-dir DIR] [--after-pid PID]
#include <string>
#include <vector>

#include "base/error.h"

namespace lumora {

struct LaunchOptions {
    bool serve = false;   // --serve: no window, print the address for a browser
    int port = -1;        // --port N; -1 the data folder's own port, 0 any free port
    std::string dataDir;  // --data-dir DIR, as given
    bool help = false;    // -h / --help
    // --scripted-dialogs: dialogs answer from the file LUMORA_SCRIPTED_DIALOGS names (end-to-end
    // tests only; see platform/dialogs.h). Without the variable every dialog answers "nothing".
    bool scriptedDialogs = false;
    // --after-pid PID: started by an update or an adoption; wait for that process to end before
    // loading anything or binding the port (it holds both until it exits).
    int afterPid = 0;
};

Result<LaunchOptions> parseLaunchArgs(const std::vector<std::string>& args);

// The options a successor of this run gets: the same mode, port and dialogs, with the data
// folder made absolute (its working folder is the program's folder). "--after-pid" is added by
// whoever starts it.
std::vector<std::string> successorArgs(const LaunchOptions& o, bool serving, const std::string& absDataDir);

extern const char* const kUsage;

// A window needs a display; without one the program serves for a browser instead.
bool displayAvailable(const char* x11Display, const char* waylandDisplay);

// "2006/01/02 15:04:05 text": one line of the program's log on standard error.
std::string logLine(const std::string& text);

}  // namespace lumora

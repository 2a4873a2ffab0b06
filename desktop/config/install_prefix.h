#pragma once
// Whether the running copy is the installed program. A copy in the bin folder of the prefix the
// build was configured to install into belongs to the package manager: it never keeps its data
// beside itself (as root that folder is writable and would fill /usr/bin with user files) and
// never replaces itself. Any other copy (the build folder, an archive unpacked into a user's
// folder) is portable.
#include <string>

namespace lumora {

// True when `exeDir` is `installBinDir`; both are cleaned first, and an empty `installBinDir`
// (unknown) never matches.
bool runsFromInstallPrefix(const std::string& exeDir, const std::string& installBinDir);

// The folder of the running executable, symbolic links resolved; "." when it is unknown.
std::string runningExeDir();

// The installed program's bin folder: the configured prefix's bin folder, under the folder
// named by LUMORA_INSTALL_ROOT when that is set (a package unpacked into a test root with
// `dpkg-deb -x`), symbolic links resolved when it exists.
std::string systemInstallBinDir();

}  // namespace lumora

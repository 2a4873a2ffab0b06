#pragma once
// The system file manager. On Linux: org.freedesktop.FileManager1 on the session bus
// (ShowItems selects a file in its folder, ShowFolders opens a folder), falling back to GIO's
// default handler for the folder's URI. Paths travel as file:// URIs only, never through a
// shell, and a file itself is never launched (its default handler might run it).
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace lumora {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Shows the file (or folder) selected in its parent folder.
    virtual Error reveal(const std::string& absPath) = 0;
    // Opens the folder.
    virtual Error openFolder(const std::string& absPath) = 0;
};

struct GioFileManagerOptions {
    // D-Bus address of the bus to ask; empty: the session bus.
    std::string busAddress;
    // How long one D-Bus call may take before the fallback is used.
    int timeoutMs = 3000;
    // Opens a folder URI with its default handler; empty: g_app_info_launch_default_for_uri.
    std::function<Error(const std::string& folderUri)> launchFolder;
};

std::shared_ptr<FileManager> makeGioFileManager(GioFileManagerOptions opts = {});

// file:// URI of an absolute path, every byte outside the unreserved set percent-encoded
// (so quotes, semicolons, spaces and non-UTF-8 bytes survive as one argument).
std::string fileUri(const std::string& absPath);

}  // namespace lumora

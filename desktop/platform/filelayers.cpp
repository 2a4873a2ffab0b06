/*
 * Fills each empty platform layer with a default that needs no window, and keeps every layer the
 * caller supplied.
 */
#include "platform/filelayers.h"

namespace lumora {

FileLayers completeFileLayers(FileLayers f) {
    if (!f.trash) f.trash = makeGioTrash();
    if (!f.fileManager) f.fileManager = makeGioFileManager();
    if (!f.dialogs) f.dialogs = std::make_shared<NoDialogs>();
    if (!f.clipboard) f.clipboard = std::make_shared<NoClipboard>();
    return f;
}

}  // namespace lumora

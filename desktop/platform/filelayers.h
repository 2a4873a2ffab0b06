#pragma once
// The four platform layers the file actions use, handed to App by the entry (main.cpp) or by a
// test. Whatever is left empty gets the layer that needs no window: GIO's trash and file
// manager, dialogs that answer "nothing chosen", and no clipboard.
#include <memory>

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/filemanager.h"
#include "platform/trash.h"

namespace lumora {

struct FileLayers {
    std::shared_ptr<Trash> trash;
    std::shared_ptr<FileManager> fileManager;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<Clipboard> clipboard;
};

FileLayers completeFileLayers(FileLayers given);

}  // namespace lumora

#pragma once
// The system clipboard. The caller builds one of the two Windows clipboard blocks
// (clipboard_blocks.h): a CF_DIBV5 bitmap for an image, a CF_HDROP list for any other file.
// A backend puts that content on its own clipboard: the GTK backend (gtkfiles_gtk.cpp) offers
// the bitmap as an image (image/png and the other pixbuf types) and the file as a file list
// (text/uri-list, x-special/gnome-copied-files, and the path as text).
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace lumora {

enum class ClipFormat : uint32_t { HDrop = 15, DibV5 = 17 };

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with the block. Errors: "没有可复制的内容",
    // "放进剪贴板失败: %v" and the others of the copy operation.
    virtual Error set(ClipFormat format, const std::string& block) = 0;
};

// No clipboard (no display): every copy fails with a clear message.
class NoClipboard : public Clipboard {
public:
    Error set(ClipFormat format, const std::string& block) override;
};

}  // namespace lumora

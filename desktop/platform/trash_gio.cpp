// The recycle bin through GIO's implementation of the freedesktop.org trash.
#include <gio/gio.h>

#include "platform/trash.h"

namespace lumora {

namespace {

class GioTrash : public Trash {
public:
    Error trash(const std::string& path) override {
        // c_str() would cut the path at an embedded NUL and name a different file, so such a path
        // is refused up front.
        if (path.find('\0') != std::string::npos) return Error::of("回收站不可用：路径里有空字符");
        GFile* file = g_file_new_for_path(path.c_str());
        GError* err = nullptr;
        const gboolean ok = g_file_trash(file, nullptr, &err);
        g_object_unref(file);
        if (ok) return {};
        Error out;
        // Cancellation gets its own message. Every other failure, mounts GIO refuses included,
        // carries GIO's message.
        if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            out = Error::of("删除被中断");
        } else {
            out = Error::of(std::string("回收站不可用：") + (err && err->message ? err->message : "未知原因"));
        }
        // Freed only after its message has been copied into out.
        if (err) g_error_free(err);
        return out;
    }
};

}  // namespace

std::shared_ptr<Trash> makeGioTrash() { return std::make_shared<GioTrash>(); }

}  // namespace lumora

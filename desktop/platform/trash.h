#pragma once
// The recycle bin. On Linux: the freedesktop.org trash through GIO (g_file_trash), which puts a
// file into the home trash or the top-folder trash of its own mount, where trash-list and
// trash-restore (and every desktop's file manager) find it again. GIO refuses some mounts
// (tmpfs such as /dev/shm counts as a system-internal mount); the caller then deletes for good.
#include <memory>
#include <string>

#include "base/error.h"

namespace lumora {

class Trash {
public:
    virtual ~Trash() = default;
    // Moves the file (a symlink itself, never its target) to the trash. The error says why it
    // could not: "回收站不可用：…" or "删除被中断".
    virtual Error trash(const std::string& path) = 0;
};

std::shared_ptr<Trash> makeGioTrash();

}  // namespace lumora

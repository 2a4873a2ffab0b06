/*
 * Clipboard used without a display: it always fails, with an empty block reported first.
 */
#include "platform/clipboard.h"

namespace lumora {

Error NoClipboard::set(ClipFormat, const std::string& block) {
    if (block.empty()) return Error::of("没有可复制的内容");
    return Error::of("放进剪贴板失败: 没有可用的图形界面，剪贴板用不了");
}

}  // namespace lumora

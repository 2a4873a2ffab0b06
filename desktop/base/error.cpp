/*
 * Builds gateway errors and prefixed wraps of existing errors.
 */
#include "base/error.h"

namespace lumora {

Error Error::api(int status, std::string detail) {
    Error e;
    e.failed_ = true;
    e.status_ = status;
    e.detail_ = std::move(detail);
    // An empty detail falls back to a generic text that carries the status.
    e.text_ = e.detail_.empty() ? "请求失败 (HTTP " + std::to_string(status) + ")" : e.detail_;
    return e;
}

Error wrap(std::string_view prefix, const Error& inner, bool fullWidth) {
    // Copying `inner` keeps its status and detail under the new text.
    Error e = inner;
    e.failed_ = true;
    e.text_ = std::string(prefix) + (fullWidth ? "：" : ": ") + inner.text();
    return e;
}

}  // namespace lumora

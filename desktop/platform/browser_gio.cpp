// The system browser through GIO: g_app_info_launch_default_for_uri starts the default
// handler of the URI scheme directly (or asks the desktop portal), with no shell in between.
#include <gio/gio.h>

#include "gateway/client.h"
#include "platform/browser.h"

namespace lumora {

bool browserMayOpen(const std::string& url) {
    auto u = parseURL(url);
    return u && isWebScheme(*u);
}

Error Browser::open(const std::string& url) {
    if (!browserMayOpen(url)) return Error::of("这个地址不是网页地址，没有打开");
    launch(url);
    return {};
}

namespace {
class GioBrowser : public Browser {
protected:
    void launch(const std::string& url) override {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err) && err) g_error_free(err);
    }
};
}  // namespace

std::shared_ptr<Browser> makeSystemBrowser() { return std::make_shared<GioBrowser>(); }

}  // namespace lumora

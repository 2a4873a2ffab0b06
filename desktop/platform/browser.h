#pragma once
// Opening a web page in the user's default browser. Only http and https addresses are
// handed on, and never through a shell; whether the browser then opened is not reported.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumora {

class Browser {
public:
    virtual ~Browser() = default;
    // Refuses anything but an absolute http or https URL with a host; otherwise launches it.
    Error open(const std::string& url);

protected:
    virtual void launch(const std::string& url) = 0;
};

// Whether `url` is an address open() hands on.
bool browserMayOpen(const std::string& url);

// The desktop's handler for the URL (GIO; through the desktop portal where there is one).
std::shared_ptr<Browser> makeSystemBrowser();

// Records what would have been opened (tests and headless runs).
class FakeBrowser : public Browser {
public:
    std::vector<std::string> opened() const {
        std::lock_guard lock(mu_);
        return opened_;
    }

protected:
    void launch(const std::string& url) override {
        std::lock_guard lock(mu_);
        opened_.push_back(url);
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> opened_;
};

}  // namespace lumora

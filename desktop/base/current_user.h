#pragma once
// The signed-in user's name: set by sign-in and session restore, cleared by sign-out and a
// failed restore; "" when nobody is signed in. Read from any call thread.
#include <mutex>
#include <string>

namespace lumora {

class CurrentUser {
public:
    std::string name() const {
        std::lock_guard lock(mu_);
        return name_;
    }
    void set(std::string name) {
        std::lock_guard lock(mu_);
        name_ = std::move(name);
    }

private:
    mutable std::mutex mu_;
    std::string name_;
};

}  // namespace lumora

#pragma once
// The shell the native side talks to in both modes. The page reaches the program over the
// loopback server either way (in the window's web view or in a browser), so events go to the
// page's event stream. Quitting cancels the application lifetime; in serve mode the entry then
// ends the process, in desktop mode the window closes itself first (window_gtk.cpp).
//
// The shell exists before the server: App::startup gets it before any request can arrive, and
// the server is attached once it is running. An event before that has no page to go to.
#include <atomic>

#include "base/lifetime.h"
#include "app/server.h"
#include "platform/shell.h"

namespace lumora {

class PageShell : public Shell {
public:
    explicit PageShell(LifetimePtr life) : life_(std::move(life)) {}
    void attach(Server& server) { server_.store(&server, std::memory_order_release); }
    void emit(const std::string& name, const json& value) override {
        if (Server* s = server_.load(std::memory_order_acquire)) s->emit(name, value);
    }
    void quit() override { life_->cancel(); }

private:
    std::atomic<Server*> server_{nullptr};
    LifetimePtr life_;
};

}  // namespace lumora

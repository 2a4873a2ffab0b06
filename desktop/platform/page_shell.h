#pragma once
// The shell the native side talks to in both modes. The page reaches the program over the
// loopback server either way (in the window's web view or in a browser), so events go to the
// page's event stream. Quitting cancels the application lifetime; in serve mode the entry then
// ends the process, in desktop mode the window closes itself first (window_gtk.cpp).
#include "app/lifetime.h"
#include "app/server.h"
#include "platform/shell.h"

namespace lumora {

class PageShell : public Shell {
public:
    PageShell(Server& server, LifetimePtr life) : server_(server), life_(std::move(life)) {}
    void emit(const std::string& name, const json& value) override { server_.emit(name, value); }
    void quit() override { life_->cancel(); }

private:
    Server& server_;
    LifetimePtr life_;
};

}  // namespace lumora

#pragma once
// What the native side needs from whichever shell hosts the page (desktop window or serve
// mode): events to the page and quitting. Dialogs and the system browser are layers of their
// own and join here as their features land.
#include <string>

#include "base/jsonio.h"

namespace lumora {

class Shell {
public:
    virtual ~Shell() = default;
    // Sends a named event ("composeProgress", "updateProgress") with a value to the page.
    virtual void emit(const std::string& name, const json& value) = 0;
    // Ends the program after running work has had its moment to finish.
    virtual void quit() = 0;
};

}  // namespace lumora

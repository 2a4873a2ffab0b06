#pragma once
// The GTK side of the file layers: native file dialogs and the clipboard. Defined in the
// *_gtk.cpp sources (the lumora_gtk library), so only the entry and GTK tests call these.
//
// GTK is touched on one thread only. In the desktop window that is the main thread, where the
// window shell runs gtk_main(); work is queued onto GLib's default main context, which that loop
// runs, and the calling bridge thread waits for the answer. In serve mode nothing else uses GTK:
// on first use a thread of our own initialises GTK and runs the default main context; without a
// display GTK stays unavailable and the dialogs answer "nothing chosen".
#include <functional>
#include <memory>

#include "platform/filelayers.h"

namespace lumora {

enum class GtkHost {
    WindowShell,  // the window shell runs gtk_main() on the main thread
    OwnThread,    // serve mode: start our own GTK thread when first needed
};

class GtkRunner {
public:
    virtual ~GtkRunner() = default;
    // Whether GTK is (or can be) running; starts our own thread on first use.
    virtual bool available() = 0;
    // Queues fn on the GTK thread; false when GTK is unavailable (fn is then dropped).
    virtual bool post(std::function<void()> fn) = 0;
    // Runs fn on the GTK thread and waits until it has returned.
    bool call(const std::function<void()>& fn);
};

// One runner per process and host kind.
std::shared_ptr<GtkRunner> gtkRunner(GtkHost host);

std::shared_ptr<Dialogs> makeGtkDialogs(std::shared_ptr<GtkRunner> gtk);
std::shared_ptr<Clipboard> makeGtkClipboard(std::shared_ptr<GtkRunner> gtk);

// Everything for the entry: GTK dialogs (or the scripted ones, see scriptedDialogsForRun),
// the GTK clipboard, GIO's trash and file manager.
FileLayers desktopFileLayers(GtkHost host, bool scriptedDialogsFlag);

}  // namespace lumora

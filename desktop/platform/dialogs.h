#pragma once
// Native file and folder dialogs. The window shell's dialogs are GTK's file chooser
// (gtkfiles_gtk.cpp); without a display every dialog answers "nothing chosen"; tests queue
// their answers in a ScriptedDialogs.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumora {

enum class DialogKind { OpenFiles, OpenFile, ChooseFolder };

// "*.png" style patterns; matching ignores letter case ("*.PNG" files are offered too).
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFile;
    std::string title;
    std::vector<FileFilter> filters;
};

// No error and no path: the user cancelled.
struct DialogAnswer {
    Error err;
    std::vector<std::string> paths;
    bool cancelled() const { return !err && paths.empty(); }
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Blocks the calling (bridge) thread until the user has answered.
    virtual DialogAnswer run(const DialogRequest& req) = 0;
};

// Every dialog answers "nothing chosen" (serve mode without a display).
class NoDialogs : public Dialogs {
public:
    DialogAnswer run(const DialogRequest&) override { return {}; }
};

// Answers queued in advance, one per dialog in order; a dialog with nothing queued answers
// "nothing chosen". Every request is recorded so a test can check titles and filters.
//
// Two sources: a queue in memory that a unit test fills through push(), and an answer file for
// the end-to-end tests of the built program. The file is used only when the program is started
// with --scripted-dialogs AND LUMORA_SCRIPTED_DIALOGS names the file (see
// scriptedDialogsForRun): a normal run never has that flag, so it can never answer a real user's
// dialog from a file. Each line of the file is one answer, taken in order (the N-th dialog reads
// line N, so a harness may append lines while the program runs):
//   {"paths": ["/abs/a.png", "/abs/b.png"]}   chosen paths (one for single-file and folder dialogs)
//   {"cancel": true}                          the user cancelled
//   {"error": "text"}                         the dialog failed with this text
// Each request is appended to "<file>.requests" as one JSON line:
//   {"kind": "openFiles"|"openFile"|"folder", "title": "…", "filters": [{"name": …, "patterns": […]}]}
class ScriptedDialogs : public Dialogs {
public:
    ScriptedDialogs() = default;                       // the in-memory queue
    explicit ScriptedDialogs(std::string answerFile);  // the answer file

    void push(DialogAnswer answer);
    std::vector<DialogRequest> requests() const;
    DialogAnswer run(const DialogRequest& req) override;

private:
    DialogAnswer nextFromFile();
    mutable std::mutex mu_;
    std::deque<DialogAnswer> queue_;
    std::vector<DialogRequest> requests_;
    std::string file_;
    size_t fileLine_ = 0;
};

const char* dialogKindName(DialogKind k);

// A file-chooser pattern that matches an extension in any letter case: "*.png" becomes
// "*.[pP][nN][gG]" (GTK's patterns, and the portal's, are case-sensitive).
std::string caseFoldPattern(const std::string& pattern);

// The scripted answer file for this run, or null for the real dialogs. flagGiven: the command
// line carried --scripted-dialogs; envValue: LUMORA_SCRIPTED_DIALOGS (may be null). With the
// flag but without the variable every dialog answers "nothing chosen", never a real dialog.
std::shared_ptr<Dialogs> scriptedDialogsForRun(bool flagGiven, const char* envValue);

inline constexpr const char* kScriptedDialogsFlag = "--scripted-dialogs";
inline constexpr const char* kScriptedDialogsEnv = "LUMORA_SCRIPTED_DIALOGS";

}  // namespace lumora

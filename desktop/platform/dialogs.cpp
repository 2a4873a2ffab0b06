/*
 * Gives dialog kinds their wire names, makes file patterns match any letter case, and provides
 * scripted dialog answers. ScriptedDialogs records each request under its mutex. It then answers
 * from the in-memory queue or, when built with a file name, logs the request to a side file and
 * reads the next unanswered line of the answer file. scriptedDialogsForRun chooses between no
 * scripted dialogs, NoDialogs and a file-backed ScriptedDialogs.
 */
#include "platform/dialogs.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fileio.h"
#include "base/jsonio.h"

namespace lumora {

const char* dialogKindName(DialogKind k) {
    switch (k) {
        case DialogKind::OpenFiles:
            return "openFiles";
        case DialogKind::OpenFile:
            return "openFile";
        case DialogKind::ChooseFolder:
            return "folder";
    }
    // A value outside the listed kinds gets an empty name.
    return "";
}

// Each ASCII letter becomes a bracket pair of both cases, lower first, and other characters pass
// unchanged: "*.Jp2" becomes "*.[jJ][pP]2".
std::string caseFoldPattern(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            out += '[';
            out += lower ? c : static_cast<char>(c - 'A' + 'a');
            out += lower ? static_cast<char>(c - 'a' + 'A') : c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

ScriptedDialogs::ScriptedDialogs(std::string answerFile) : file_(std::move(answerFile)) {}

void ScriptedDialogs::push(DialogAnswer answer) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(answer));
}

std::vector<DialogRequest> ScriptedDialogs::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

DialogAnswer ScriptedDialogs::run(const DialogRequest& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Without a file, answers come from the queue. An empty queue gives a default answer, which
    // cancelled() reports as cancelled.
    if (file_.empty()) {
        if (queue_.empty()) return {};
        DialogAnswer a = std::move(queue_.front());
        queue_.pop_front();
        return a;
    }
    json rec = {{"kind", dialogKindName(req.kind)}, {"title", req.title}, {"filters", json::array()}};
    for (const auto& f : req.filters) rec["filters"].push_back({{"name", f.name}, {"patterns", f.patterns}});
    const std::string line = dumpWireJSON(rec) + "\n";
    // The request log is opened and appended to for each dialog. If it cannot be opened, the
    // request goes unlogged but the answer is still read.
    int fd = ::open((file_ + ".requests").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
    return nextFromFile();
}

// The whole file is reread on every call and blank lines are not counted. Lines appended between
// dialogs are therefore seen, and if the wanted line is missing, the same index is tried again at
// the next dialog.
DialogAnswer ScriptedDialogs::nextFromFile() {
    auto text = readFile(file_);
    if (!text.ok()) return {};
    size_t pos = 0, index = 0;
    std::string line;
    bool found = false;
    while (pos < text.value.size()) {
        size_t nl = text.value.find('\n', pos);
        if (nl == std::string::npos) nl = text.value.size();
        std::string cur = text.value.substr(pos, nl - pos);
        pos = nl + 1;
        if (cur.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (index++ == fileLine_) {
            line = std::move(cur);
            found = true;
            break;
        }
    }
    if (!found) return {};
    // The index advances before parsing, so a line that cannot be read is reported once and then
    // skipped.
    ++fileLine_;
    DialogAnswer a;
    auto v = parseJSON(line);
    if (!v.ok() || !v.value.is_object()) {
        a.err = Error::of("对话框脚本的这一行看不懂：" + line);
        return a;
    }
    std::string errText;
    std::vector<std::string> paths;
    FieldReader r(v.value);
    // A non-empty "error" text is returned as the error, and paths are then ignored.
    r.str("error", errText).strings("paths", paths);
    if (r.error()) {
        a.err = r.error();
    } else if (!errText.empty()) {
        a.err = Error::of(errText);
    } else {
        a.paths = std::move(paths);
    }
    return a;
}

// Without the flag this returns null, so the real dialogs are used. With the flag but an unset or
// empty variable, every dialog answers nothing chosen.
std::shared_ptr<Dialogs> scriptedDialogsForRun(bool flagGiven, const char* envValue) {
    if (!flagGiven) return nullptr;
    if (!envValue || !*envValue) return std::make_shared<NoDialogs>();
    return std::make_shared<ScriptedDialogs>(envValue);
}

}  // namespace lumora

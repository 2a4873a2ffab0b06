// The GTK thread, the native file chooser and the clipboard.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "platform/gtkfiles.h"
#include "files/clipboard_blocks.h"

namespace lumora {

// ---- the GTK thread ---------------------------------------------------------------------------

namespace {

// Returning G_SOURCE_REMOVE runs each queued function once. The source's destroy notify,
// dropQueued, then deletes the heap copy.
gboolean runQueued(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

// Runs whenever the source is destroyed, so the heap copy is freed both after it ran and if it
// never ran.
void dropQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Always queues (g_main_context_invoke would run fn on the caller's thread whenever it can
// acquire the context, for example before the loop has started).
void queueOnDefaultContext(std::function<void()> fn) {
    GSource* src = g_idle_source_new();
    // Idle sources start at G_PRIORITY_DEFAULT_IDLE. Raising the priority keeps queued work from
    // waiting behind every default-priority event.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, runQueued, new std::function<void()>(std::move(fn)), dropQueued);
    g_source_attach(src, g_main_context_default());
    // g_source_attach holds its own reference, so the context keeps the source until it is
    // removed.
    g_source_unref(src);
}

class WindowShellRunner : public GtkRunner {
public:
    // Never checks the display. Posted work simply waits until the window shell's gtk_main runs
    // the default context.
    bool available() override { return true; }
    bool post(std::function<void()> fn) override {
        queueOnDefaultContext(std::move(fn));
        return true;
    }
};

class OwnThreadRunner : public GtkRunner {
public:
    // The first caller moves NotStarted to Starting and starts the detached GTK thread. Every
    // caller, concurrent ones included, waits until loop() settles on Running or Unavailable.
    // Later calls answer at once, and Unavailable is never retried.
    bool available() override {
        std::unique_lock lock(mu_);
        if (state_ == State::NotStarted) {
            state_ = State::Starting;
            std::thread([this] { loop(); }).detach();
        }
        cv_.wait(lock, [this] { return state_ != State::Starting; });
        return state_ == State::Running;
    }
    bool post(std::function<void()> fn) override {
        if (!available()) return false;
        queueOnDefaultContext(std::move(fn));
        return true;
    }

private:
    enum class State { NotStarted, Starting, Running, Unavailable };

    // Runs on the detached thread. gtk_init_check fails when there is no display.
    void loop() {
        const bool ok = gtk_init_check(nullptr, nullptr);
        {
            std::lock_guard lock(mu_);
            state_ = ok ? State::Running : State::Unavailable;
        }
        // The state is set under the lock before the notify, so a waiter cannot miss the change.
        cv_.notify_all();
        if (!ok) return;
        GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
        // The loop is never quit, so the GMainLoop is never freed.
        g_main_loop_run(loop);  // runs for the rest of the process
    }

    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::NotStarted;
};

}  // namespace

// Must not be called on the GTK thread, since it would wait for work only that thread can run.
// Capturing fn by reference is sound because the wait lasts until fn has returned. The promise is
// shared so the queued copy of the lambda keeps it alive.
bool GtkRunner::call(const std::function<void()>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    if (!post([&fn, done] {
            fn();
            done->set_value();
        }))
        return false;
    fut.wait();
    return true;
}

std::shared_ptr<GtkRunner> gtkRunner(GtkHost host) {
    // Both function-local statics are built on the first call, whichever host is asked. The
    // own-thread runner starts no thread until available() is called.
    static std::shared_ptr<GtkRunner> window = std::make_shared<WindowShellRunner>();
    static std::shared_ptr<GtkRunner> own = std::make_shared<OwnThreadRunner>();
    return host == GtkHost::WindowShell ? window : own;
}

// ---- dialogs ----------------------------------------------------------------------------------

namespace {

// The window the dialog belongs to: the active toplevel, else the first visible one.
GtkWindow* parentWindow() {
    // The list owns only its links, not the windows, so g_list_free is enough. Popups and hidden
    // windows are skipped. With no visible toplevel the result is null and the dialog has no
    // parent.
    GList* all = gtk_window_list_toplevels();
    GtkWindow* active = nullptr;
    GtkWindow* visible = nullptr;
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
        if (!visible) visible = w;
        if (!active && gtk_window_is_active(w)) active = w;
    }
    g_list_free(all);
    return active ? active : visible;
}

// Heap-allocated per dialog. onResponse deletes it after answering; run deletes it only when the
// work was never queued.
struct PendingDialog {
    std::promise<DialogAnswer> answer;
};

// Only GTK_RESPONSE_ACCEPT collects names; cancel or closing the dialog answers with no paths.
// Each newly allocated name is copied into a std::string, then freed. The final unref drops the
// reference gtk_file_chooser_native_new returned.
void onResponse(GtkNativeDialog* dlg, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    DialogAnswer a;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
        for (GSList* l = names; l; l = l->next) {
            a.paths.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(names);
    }
    pending->answer.set_value(std::move(a));
    delete pending;
    gtk_native_dialog_destroy(dlg);
    g_object_unref(dlg);
}

class GtkDialogs : public Dialogs {
public:
    explicit GtkDialogs(std::shared_ptr<GtkRunner> gtk) : gtk_(std::move(gtk)) {}

    // Blocks the calling thread until the dialog answers.
    DialogAnswer run(const DialogRequest& req) override {
        auto* pending = new PendingDialog;
        auto fut = pending->answer.get_future();
        // req is captured by value because the lambda runs later on the GTK thread, after this
        // stack frame may have moved on.
        const bool queued = gtk_->post([req, pending] {
            GtkFileChooserAction action = req.kind == DialogKind::ChooseFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
            GtkFileChooserNative* dlg =
                gtk_file_chooser_native_new(req.title.c_str(), parentWindow(), action,
                                            req.kind == DialogKind::ChooseFolder ? "选择" : "打开", "取消");
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
            // Multiple selection is allowed only for OpenFiles; ChooseFolder and any other kind
            // pick one item.
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), req.kind == DialogKind::OpenFiles);
            gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
            for (const auto& f : req.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.name.c_str());
                for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, caseFoldPattern(p).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), filter);  // takes the floating ref
            }
            // Connected before the dialog is shown, so no response can be missed.
            g_signal_connect(dlg, "response", G_CALLBACK(onResponse), pending);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
        });
        if (!queued) {
            delete pending;
            return {};  // no display: nothing chosen
        }
        return fut.get();
    }

private:
    std::shared_ptr<GtkRunner> gtk_;
};

// ---- clipboard --------------------------------------------------------------------------------

enum TargetInfo : guint { kUriList = 1, kGnomeFiles = 2, kText = 3, kImage = 4 };

// Once gtk_clipboard_set_with_data succeeds, the clipboard owns this object, and clipClear deletes
// it when the clipboard is cleared or taken over. It owns the pixbuf reference and drops it on
// destruction.
struct ClipContent {
    std::string uriList, gnomeFiles, text;
    GdkPixbuf* pixbuf = nullptr;
    ~ClipContent() {
        if (pixbuf) g_object_unref(pixbuf);
    }
};

// GTK passes as info the TargetInfo value registered for the requested target. That selects which
// prepared form to hand over.
void clipGet(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
    auto* c = static_cast<ClipContent*>(data);
    switch (info) {
        case kUriList:
            gtk_selection_data_set(sel, gdk_atom_intern_static_string("text/uri-list"), 8,
                                   reinterpret_cast<const guchar*>(c->uriList.data()),
                                   static_cast<gint>(c->uriList.size()));
            break;
        case kGnomeFiles:
            gtk_selection_data_set(sel, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 8,
                                   reinterpret_cast<const guchar*>(c->gnomeFiles.data()),
                                   static_cast<gint>(c->gnomeFiles.size()));
            break;
        case kText:
            gtk_selection_data_set_text(sel, c->text.c_str(), static_cast<gint>(c->text.size()));
            break;
        case kImage:
            // Only the image path fills pixbuf, so a file-list clipboard answers image requests
            // with nothing.
            if (c->pixbuf) gtk_selection_data_set_pixbuf(sel, c->pixbuf);
            break;
    }
}

void clipClear(GtkClipboard*, gpointer data) { delete static_cast<ClipContent*>(data); }

// An empty string signals that g_filename_to_uri failed; set() checks for it.
std::string uriFor(const std::string& path) {
    gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string s = u ? u : "";
    g_free(u);
    return s;
}

class GtkClipboardBackend : public Clipboard {
public:
    explicit GtkClipboardBackend(std::shared_ptr<GtkRunner> gtk) : gtk_(std::move(gtk)) {}

    // An empty block is rejected before any work. A DibV5 block becomes an RGB pixbuf. Any other
    // format is read as a file drop and offered as a URI list, as GNOME's copied-files form and as
    // the plain path.
    Error set(ClipFormat format, const std::string& block) override {
        if (block.empty()) return Error::of("没有可复制的内容");
        auto content = std::make_unique<ClipContent>();
        if (format == ClipFormat::DibV5) {
            auto img = imageFromDibV5(block);
            if (!img.ok()) return wrap("放进剪贴板失败", img.err);
            const Image& im = img.value;
            // The pixbuf has no alpha channel and 8 bits per sample.
            GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, im.width, im.height);
            if (!pb) return Error::of("内存不够: 图片缓冲区分配失败");
            const int rs = gdk_pixbuf_get_rowstride(pb);
            guchar* dst = gdk_pixbuf_get_pixels(pb);
            // Rows are copied one at a time because the pixbuf's rowstride may be wider than the
            // image's stride.
            for (int y = 0; y < im.height; ++y)
                std::memcpy(dst + static_cast<size_t>(y) * rs, im.pixels.data() + static_cast<size_t>(y) * im.stride(),
                            im.stride());
            content->pixbuf = pb;
        } else {
            auto path = pathFromHdrop(block);
            if (!path.ok()) return wrap("放进剪贴板失败", path.err);
            const std::string uri = uriFor(path.value);
            if (uri.empty()) return Error::of("路径里有处理不了的字符");
            content->uriList = uri + "\r\n";
            // "copy" tells a file manager that pasting copies the file rather than moving it.
            content->gnomeFiles = "copy\n" + uri;
            content->text = path.value;
        }
        bool ok = false;
        // Ownership passes to the clipboard only if the set succeeds. Until then every failure
        // path below must delete raw itself.
        ClipContent* raw = content.release();
        // Everything GDK (atoms, targets, the selection) on the GTK thread.
        const bool ran = gtk_->call([&] {
            GtkTargetList* list = gtk_target_list_new(nullptr, 0);
            if (raw->pixbuf) {
                // TRUE adds only the image formats the pixbuf can be saved as.
                gtk_target_list_add_image_targets(list, kImage, TRUE);
            } else {
                gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
                gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0,
                                    kGnomeFiles);
                gtk_target_list_add_text_targets(list, kText);
            }
            gint n = 0;
            GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            ok = gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(n), clipGet, clipClear, raw);
            // Null targets with a count of zero let a clipboard manager store every target.
            if (ok) gtk_clipboard_set_can_store(cb, nullptr, 0);  // a clipboard manager may keep it
            gtk_target_table_free(targets, n);
            gtk_target_list_unref(list);
        });
        // The lambda never ran, so the clipboard never saw raw.
        if (!ran) {
            delete raw;
            return Error::of("放进剪贴板失败: 没有可用的图形界面，剪贴板用不了");
        }
        if (!ok) {
            delete raw;  // the clipboard did not take it, so clipClear will not run
            return Error::of("放进剪贴板失败: 没能取得剪贴板");
        }
        return {};
    }

private:
    std::shared_ptr<GtkRunner> gtk_;
};

}  // namespace

std::shared_ptr<Dialogs> makeGtkDialogs(std::shared_ptr<GtkRunner> gtk) {
    return std::make_shared<GtkDialogs>(std::move(gtk));
}

std::shared_ptr<Clipboard> makeGtkClipboard(std::shared_ptr<GtkRunner> gtk) {
    return std::make_shared<GtkClipboardBackend>(std::move(gtk));
}

// Scripted dialogs win when scriptedDialogsForRun returns some; otherwise the GTK dialogs are
// used. The clipboard is always the GTK one, and completeFileLayers finishes the set.
FileLayers desktopFileLayers(GtkHost host, bool scriptedDialogsFlag) {
    FileLayers f;
    auto gtk = gtkRunner(host);
    f.dialogs = scriptedDialogsForRun(scriptedDialogsFlag, g_getenv(kScriptedDialogsEnv));
    if (!f.dialogs) f.dialogs = makeGtkDialogs(gtk);
    f.clipboard = makeGtkClipboard(gtk);
    return completeFileLayers(std::move(f));
}

}  // namespace lumora

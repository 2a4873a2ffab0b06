// The GIO layers against the real machinery: the freedesktop.org trash read back by trash-cli,
// and org.freedesktop.FileManager1 served by a fake file manager on a private D-Bus daemon.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/filemanager.h"
#include "platform/trash.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;
namespace fs = std::filesystem;

// Runs the command through the shell and reads its standard output in 4096-byte chunks until fread
// returns 0. A failed popen gives an empty string, and the exit status from pclose is dropped, so
// callers judge a command only by its text.
std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// GLib reads XDG_DATA_HOME once per process, so every trash test shares one private trash home,
// set before GLib first looks (never the user's own trash).
const std::string& trashHome() {
    // The lambda runs once, on the first call. It makes a fresh folder with mkdtemp and points
    // XDG_DATA_HOME at it just long enough for g_get_user_data_dir to cache it. It then restores
    // the old value, or unsets the variable, so shell commands started later need the home passed
    // to them explicitly. If mkdtemp fails the result is an empty string.
    static const std::string home = [] {
        std::string tmpl = (fs::temp_directory_path() / "lumora-trash-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return std::string();
        const char* old = std::getenv("XDG_DATA_HOME");
        std::string saved = old ? old : "";
        ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
        (void)g_get_user_data_dir();
        if (old)
            ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
        // A static copy is needed because the atexit callback is a lambda without captures and can
        // reach only static storage. Removal errors are swallowed through the error_code.
        static std::string toRemove = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(toRemove, ec);
        });
        return tmpl;
    }();
    return home;
}

TEST(GioTrash, TrashCliListsAndRestoresWhatWeTrashed) {
    const std::string& home = trashHome();
    ASSERT_FALSE(home.empty());
    // If GLib had cached another data folder first, trashing would reach the user's real trash, so
    // the test stops here.
    ASSERT_EQ(std::string(g_get_user_data_dir()), home) << "GLib read XDG_DATA_HOME before this test";
    // The files live next to the trash home, on the same file system, as a user's files do.
    const std::string dir = home + "/docs";
    const std::string file = dir + "/照片 1.png";
    spit(file, "picture bytes");

    // The returned Error tests false when nothing failed.
    ASSERT_FALSE(makeGioTrash()->trash(file)) << "trash failed";
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(home + "/Trash/files/照片 1.png"));

    // The process environment was restored in trashHome, so trash-cli gets the private home
    // through this prefix on each command.
    const std::string env = "XDG_DATA_HOME='" + home + "' ";
    const std::string listed = capture(env + "trash-list 2>&1");
    EXPECT_NE(listed.find(file), std::string::npos) << listed;

    // trash-restore lists the trashed items that came from dir, and the piped "0" answers its
    // prompt with the first entry, the only one here.
    capture("cd '" + dir + "' && echo 0 | " + env + "trash-restore '" + dir + "' 2>&1");
    ASSERT_TRUE(fs::exists(file)) << "trash-restore did not bring it back";
    EXPECT_EQ(slurp(file), "picture bytes");
    // After the restore, trash-list no longer names the file.
    EXPECT_EQ(capture(env + "trash-list 2>&1").find(file), std::string::npos);
}

// Calling trashHome first makes GLib cache the private home before any trash call, even when this
// test runs alone.
TEST(GioTrash, RefusesTmpfsAndMissingFiles) {
    (void)trashHome();
    ASSERT_TRUE(fs::is_directory("/dev/shm"));
    // The TempDir only supplies a path under which missing.png is never created.
    TempDir shm;  // under /tmp; the tmpfs file goes to /dev/shm
    const std::string file = "/dev/shm/lumora-trash-test-" + std::to_string(::getpid()) + ".png";
    spit(file, "x");
    Error err = makeGioTrash()->trash(file);
    EXPECT_TRUE(err.failed());
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(err.text().rfind("回收站不可用", 0), 0u) << err.text();
    EXPECT_TRUE(fs::exists(file));  // left for the caller's permanent delete
    fs::remove(file);
    EXPECT_TRUE(makeGioTrash()->trash(shm / "missing.png").failed());
}

// Each byte outside the unreserved set becomes % and two uppercase hex digits, while "/" is kept.
// The three UTF-8 bytes of 图 give %E5%9B%BE, and a lone 0xFF byte gives %FF without any UTF-8
// check.
TEST(FileUri, EscapesEverythingButUnreservedBytes) {
    EXPECT_EQ(fileUri("/home/u/a b/x.png"), "file:///home/u/a%20b/x.png");
    EXPECT_EQ(fileUri("/t/a\"; rm -rf ~.png"), "file:///t/a%22%3B%20rm%20-rf%20~.png");
    EXPECT_EQ(fileUri("/图/\xff#?%"), "file:///%E5%9B%BE/%FF%23%3F%25");
}

// A D-Bus daemon of our own, so no desktop session is needed or touched.
class PrivateBus {
public:
    // With --print-address=1 and --print-pid=1 the forked daemon writes its address line and then
    // its pid line to standard output. When no newline comes back, address stays empty and pid
    // stays 0, which the tests check.
    PrivateBus() {
        const std::string out = capture("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        auto nl = out.find('\n');
        if (nl == std::string::npos) return;
        address = out.substr(0, nl);
        pid = std::atoi(out.c_str() + nl + 1);
    }
    ~PrivateBus() {
        // Only a parsed pid is signalled, because kill with pid 0 would signal this whole process
        // group.
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    std::string address;
    pid_t pid = 0;
};

// A file manager on the bus that records every call. Silent: it never answers.
class FakeFileManager {
public:
    // One recorded method call, with the URI list from its first argument.
    struct Call {
        std::string method;
        std::vector<std::string> uris;
    };

    // The constructor blocks until the serving thread has either owned the bus name or failed to
    // connect, so ready() can be checked right after construction.
    FakeFileManager(const std::string& address, bool silent) : silent_(silent) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ready_ || failed_; });
    }
    // The shutdown lambda runs on the server's own context, so held_ and the loop are touched only
    // on that thread. Held invocations get an error reply so a client still waiting is released,
    // the loop quits, and join waits for serve to clean up.
    ~FakeFileManager() {
        g_main_context_invoke(
            ctx_,
            [](gpointer d) -> gboolean {
                auto* self = static_cast<FakeFileManager*>(d);
                for (auto* inv : self->held_)
                    g_dbus_method_invocation_return_dbus_error(inv, "org.example.Gone", "bye");
                self->held_.clear();
                g_main_loop_quit(self->loop_);
                return G_SOURCE_REMOVE;
            },
            this);
        thread_.join();
    }
    bool ready() {
        std::lock_guard lock(mu_);
        return ready_;
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    // The handler runs on the server thread. Child 0 is the "as" argument, and the second string
    // argument is ignored. g_variant_get_strv returns only the array container, so g_free releases
    // the array and not the strings, which were already copied into c.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        Call c{method, {}};
        GVariant* arr = g_variant_get_child_value(params, 0);
        gsize n = 0;
        const gchar** uris = g_variant_get_strv(arr, &n);
        for (gsize i = 0; i < n; ++i) c.uris.emplace_back(uris[i]);
        g_free(uris);
        g_variant_unref(arr);
        {
            std::lock_guard lock(self->mu_);
            self->calls_.push_back(std::move(c));
        }
        // In silent mode the invocation is kept without a reply, so the caller waits until it
        // gives up on its own. held_ is used only on the server thread and so is kept outside mu_.
        if (self->silent_) {
            self->held_.push_back(inv);
        } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
        }
    }
    // Called once the bus grants the name; it wakes the constructor.
    static void onAcquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        std::lock_guard lock(self->mu_);
        self->ready_ = true;
        self->cv_.notify_all();
    }

    // The connection, object, name and loop all live on this thread, under its own main context
    // pushed as the thread default so GDBus dispatches the callbacks here. If the connection or
    // the XML parse fails, failed_ is set and the loop is skipped. Cleanup releases everything in
    // the reverse order of setup.
    void serve(const std::string& address) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        GDBusConnection* conn =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only method calls are handled; there are no property getters or setters.
        static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
        guint owner = 0;
        if (conn && info) {
            g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            owner = g_bus_own_name_on_connection(conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 onAcquired, nullptr, this, nullptr);
        } else {
            std::lock_guard lock(mu_);
            failed_ = true;
            cv_.notify_all();
        }
        if (!failed_) g_main_loop_run(loop_);
        if (owner) g_bus_unown_name(owner);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (info) g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx_);
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }

    bool silent_;
    std::thread thread_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false, failed_ = false;
    std::vector<Call> calls_;
};

// Records each URI handed to the launch hook and reports success. The hook captures this, so a
// Launches must outlive any manager that holds its hook.
struct Launches {
    std::mutex mu;
    std::vector<std::string> uris;
    std::function<Error(const std::string&)> hook() {
        return [this](const std::string& uri) {
            std::lock_guard lock(mu);
            uris.push_back(uri);
            return Error();
        };
    }
};

// Decodes a file URI back into a local path, or returns an empty string when GLib cannot decode
// it. The tests compare decoded paths instead of exact URI text.
std::string pathOfUri(const std::string& uri) {
    gchar* p = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    std::string s = p ? p : "";
    g_free(p);
    return s;
}

TEST(GioFileManager, OneUriPerCallEvenForHostileNames) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    FakeFileManager fm(bus.address, false);
    ASSERT_TRUE(fm.ready());
    Launches launches;
    auto manager = makeGioFileManager({bus.address, 3000, launches.hook()});

    const std::string hostile = "/tmp/x/a\"; rm -rf ~.png";
    EXPECT_FALSE(manager->reveal(hostile));
    EXPECT_FALSE(manager->openFolder("/tmp/下载 目录"));
    auto calls = fm.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "ShowItems");
    ASSERT_EQ(calls[0].uris.size(), 1u);
    EXPECT_EQ(pathOfUri(calls[0].uris[0]), hostile);
    EXPECT_EQ(calls[1].method, "ShowFolders");
    ASSERT_EQ(calls[1].uris.size(), 1u);
    EXPECT_EQ(pathOfUri(calls[1].uris[0]), "/tmp/下载 目录");
    // While a file manager answers, the launch fallback is never used.
    EXPECT_TRUE(launches.uris.empty());
}

TEST(GioFileManager, WithoutAFileManagerTheFolderIsOpenedInstead) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    Launches launches;
    auto manager = makeGioFileManager({bus.address, 3000, launches.hook()});
    // The bus runs but nothing owns the FileManager1 name, so each call falls back to launching a
    // folder URI.
    EXPECT_FALSE(manager->reveal("/tmp/x/a\"; rm -rf ~.png"));
    EXPECT_FALSE(manager->openFolder("/tmp/dl"));
    // No bus at all behaves the same.
    auto nobus = makeGioFileManager({"unix:path=/nonexistent/bus", 3000, launches.hook()});
    EXPECT_FALSE(nobus->reveal("/srv/a.mp4"));
    // Three launches: two from manager and one from nobus, which share the same Launches.
    ASSERT_EQ(launches.uris.size(), 3u);
    EXPECT_EQ(pathOfUri(launches.uris[0]), "/tmp/x");  // the parent, never the file itself
    EXPECT_EQ(pathOfUri(launches.uris[1]), "/tmp/dl");
    EXPECT_EQ(pathOfUri(launches.uris[2]), "/srv");
}

TEST(GioFileManager, AFileManagerThatNeverAnswersIsWaitedForBriefly) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    FakeFileManager fm(bus.address, true);
    ASSERT_TRUE(fm.ready());
    Launches launches;
    // The second option is 300 here instead of 3000. The silent server never replies, so the call
    // has to give up by itself within the 2 s checked below and still fall back to the parent
    // folder.
    auto manager = makeGioFileManager({bus.address, 300, launches.hook()});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->reveal("/tmp/y/b.png"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(fm.calls().size(), 1u);
    ASSERT_EQ(launches.uris.size(), 1u);
    EXPECT_EQ(pathOfUri(launches.uris[0]), "/tmp/y");
}

}  // namespace
}  // namespace lumora

// The GTK clipboard and file chooser on a virtual display of their own (Xvfb): what we put on
// the clipboard is read back by another program (xclip), and a dialog runs on the GTK thread
// while the calling thread waits for its answer.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "files/clipboard_blocks.h"
#include "pictures/imagecodec.h"
#include "platform/gtkfiles.h"
#include "tests/test_support.h"

extern char** environ;

namespace lumora {
namespace {

using lumora::testing::spit;
using lumora::testing::TempDir;
namespace fs = std::filesystem;

// Xvfb picks a free display itself (-displayfd) and tells us its number; DISPLAY is set before
// GTK first looks at it. One server for the whole process; it ends by itself (-terminate) when
// our GTK connection, the last client, goes away with the process. Killing it earlier would
// make GDK end the process on the lost connection while it is still shutting down.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-nolisten",  "tcp",
                              "-terminate", "-screen",    "0",        "800x600x24", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0) << "Xvfb is needed (scripts/setup-deps.sh installs it)";
        std::string num;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
        ::close(fds[0]);
        ASSERT_FALSE(num.empty()) << "Xvfb did not report a display";
        display_ = ":" + num;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        // Make sure GTK holds a connection (a run that never reached GTK), so Xvfb's end follows ours.
        if (pid_ > 0) (void)gtkRunner(GtkHost::OwnThread)->available();
    }
    static const std::string& display() { return display_; }

private:
    pid_t pid_ = 0;
    static std::string display_;
};
std::string XvfbEnvironment::display_;
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Runs xclip against our display and returns what it printed.
std::string xclipOut(const std::string& target) {
    std::string out;
    FILE* p = ::popen(("timeout 10 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::shared_ptr<GtkRunner> gtk() { return gtkRunner(GtkHost::OwnThread); }

TEST(GtkClipboard, AnImageReadsBackAsTheFlattenedCanvas) {
    ASSERT_TRUE(gtk()->available());
    // Transparent, half-transparent and opaque pixels in a picture that is not square.
    Image src{7, 5, 4, {}};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            const uint8_t a = x == 0 ? 0 : x == 1 ? 128 : 255;
            for (uint8_t v : {uint8_t(x * 36), uint8_t(y * 60), uint8_t(200 - x * 20), a}) src.pixels.push_back(v);
        }
    auto block = dibV5FromImage(src);
    ASSERT_TRUE(block.ok());
    auto canvas = imageFromDibV5(block.value);  // the flattened canvas the block carries
    ASSERT_TRUE(canvas.ok());
    auto clip = makeGtkClipboard(gtk());
    ASSERT_FALSE(clip->set(ClipFormat::DibV5, block.value));

    const std::string targets = xclipOut("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    auto png = decodeImage(xclipOut("image/png"));
    ASSERT_TRUE(png.ok()) << png.err.text();
    Image got = png.value;
    ASSERT_EQ(got.width, 7);
    ASSERT_EQ(got.height, 5);
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < got.pixels.size(); i += got.channels) {
        rgb.insert(rgb.end(), got.pixels.begin() + i, got.pixels.begin() + i + 3);
        if (got.channels == 4) {
            ASSERT_EQ(got.pixels[i + 3], 255);
        }
    }
    EXPECT_EQ(rgb, canvas.value.pixels);
    EXPECT_EQ(rgb[0], 255);  // the transparent column came out white
}

TEST(GtkClipboard, AnyOtherFileGoesOnAsAFileList) {
    ASSERT_TRUE(gtk()->available());
    TempDir dir;
    const std::string path = dir / "成片 1.mp4";
    spit(path, "movie");
    auto block = hdropFromPath(path);
    ASSERT_TRUE(block.ok());
    auto clip = makeGtkClipboard(gtk());
    ASSERT_FALSE(clip->set(ClipFormat::HDrop, block.value));

    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    const std::string want = uri;
    g_free(uri);
    EXPECT_EQ(xclipOut("text/uri-list"), want + "\r\n");
    EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), "copy\n" + want);
    EXPECT_EQ(xclipOut("UTF8_STRING"), path);

    EXPECT_EQ(clip->set(ClipFormat::HDrop, "").text(), "没有可复制的内容");
    EXPECT_TRUE(clip->set(ClipFormat::DibV5, "short").failed());
}

// Finds the open file chooser on the GTK thread (it appears once the queued show has run).
GtkFileChooser* waitForChooser(std::string& title) {
    for (int i = 0; i < 200; ++i) {
        GtkFileChooser* found = nullptr;
        gtk()->call([&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* l = all; l; l = l->next)
                if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
                    found = GTK_FILE_CHOOSER(l->data);
                    title = gtk_window_get_title(GTK_WINDOW(l->data));
                }
            g_list_free(all);
        });
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST(GtkDialogs, RunsOnTheGtkThreadWhileTheCallerWaits) {
    ASSERT_TRUE(gtk()->available());
    TempDir dir;
    spit(dir / "UPPER.PNG", "p");
    auto dialogs = makeGtkDialogs(gtk());
    const DialogRequest req{DialogKind::ChooseFolder, "导出到哪个文件夹", {}};
    auto answer = std::async(std::launch::async, [&] { return dialogs->run(req); });

    std::string title;
    GtkFileChooser* chooser = waitForChooser(title);
    ASSERT_NE(chooser, nullptr) << "no file chooser appeared";
    EXPECT_EQ(title, "导出到哪个文件夹");
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // still waiting
    gtk()->call([&] {
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
    });
    // The chooser loads the folder in the background; accept once it names it.
    bool named = false;
    for (int i = 0; i < 200 && !named; ++i) {
        gtk()->call([&] {
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            named = names && dir.path() == static_cast<char*>(names->data);
            g_slist_free_full(names, g_free);
        });
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(named);
    gtk()->call([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    DialogAnswer a = answer.get();
    EXPECT_FALSE(a.err);
    EXPECT_EQ(a.paths, std::vector<std::string>{dir.path()});

    // The image filter, whose patterns must match an upper-case extension too; then a cancel.
    const DialogRequest pick{
        DialogKind::OpenFiles, "选择参考图", {{"图片 (*.png;*.jpg;*.jpeg;*.webp)", {"*.png", "*.jpg"}}}};
    auto cancelled = std::async(std::launch::async, [&] { return dialogs->run(pick); });
    chooser = waitForChooser(title);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(title, "选择参考图");
    gtk()->call([&] {
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        ASSERT_EQ(g_slist_length(filters), 1u);
        GtkFileFilter* f = GTK_FILE_FILTER(filters->data);
        EXPECT_STREQ(gtk_file_filter_get_name(f), "图片 (*.png;*.jpg;*.jpeg;*.webp)");
        for (const char* name : {"UPPER.PNG", "a.png", "b.JpG"}) {
            GtkFileFilterInfo info{};
            info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
            info.display_name = name;
            EXPECT_TRUE(gtk_file_filter_filter(f, &info)) << name;
        }
        GtkFileFilterInfo other{};
        other.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        other.display_name = "song.mp3";
        EXPECT_FALSE(gtk_file_filter_filter(f, &other));
        g_slist_free(filters);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    });
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(cancelled.get().cancelled());
}

}  // namespace
}  // namespace lumora

// The file actions as the page calls them: bound methods of App with a fake trash, file
// manager and clipboard and the scripted dialogs, checked through their answers, the files on
// disk, the library index and the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "app/app.h"
#include "files/clipboard_blocks.h"
#include "pictures/imagecodec.h"
#include "config/secrets.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;
namespace fs = std::filesystem;

// Moves files into a folder of its own, or refuses like a bin that cannot take them.
class FakeTrash : public Trash {
public:
    // The bin folder is only created on the first call that is not refused, so a test that forces
    // refusal leaves no bin behind.
    explicit FakeTrash(std::string bin) : bin_(std::move(bin)) {}
    // Every call first records its path, so calls also lists paths that were refused or failed to
    // move, in the order deleteFiles reached them.
    Error trash(const std::string& path) override {
        calls.push_back(path);
        // The count passed is 1-based and includes this call, and the hook runs while the file is
        // still in place, so a cancel sent when n is 3 still lets the third file go.
        if (onCall) onCall(calls.size());
        // The refusal comes after the path is recorded and the hook has run, so a refusing bin
        // still shows which files were offered to it.
        if (refuse) return Error::of("回收站不可用：测试");
        fs::create_directories(bin_);
        std::error_code ec;
        // The call count prefixes the name, so two files both called a.png land as 1_a.png and
        // 3_a.png instead of overwriting each other; a failed rename comes back as an error
        // instead of a silent success.
        fs::rename(path, bin_ + "/" + std::to_string(calls.size()) + "_" + fs::path(path).filename().string(), ec);
        return ec ? Error::of("回收站不可用：" + ec.message()) : Error();
    }
    // When set, every call fails, which pushes the app onto its permanent-delete path.
    bool refuse = false;
    std::vector<std::string> calls;
    std::function<void(size_t)> onCall;  // before the n-th file goes

private:
    std::string bin_;
};

// Only records what it is handed and always succeeds, so the tests check the exact path strings
// that reach the file manager.
class FakeFileManager : public FileManager {
public:
    Error reveal(const std::string& p) override {
        revealed.push_back(p);
        return {};
    }
    Error openFolder(const std::string& p) override {
        opened.push_back(p);
        return {};
    }
    std::vector<std::string> revealed, opened;
};

// Keeps just the last format and block, while sets counts every call, so a test can prove that a
// refused copy never reached the clipboard.
class FakeClipboard : public Clipboard {
public:
    Error set(ClipFormat f, const std::string& block) override {
        format = f;
        this->block = block;
        ++sets;
        return {};
    }
    ClipFormat format{};
    std::string block;
    int sets = 0;
};

// Encodes a real w×h RGBA image whose bytes are all 200, so a 40×30 picture carries 4800 bytes of
// pixel data before encoding.
std::string pngBytes(int w, int h) {
    Image img{w, h, 4, std::vector<uint8_t>(size_t(w) * h * 4, 200)};
    auto png = encodePNG(img);
    return png.value;
}

// Three channels at quality 90; the clipboard test saves one under a .png name to show that
// content, not the extension, picks the format.
std::string jpegBytes(int w, int h) {
    Image img{w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3, 90)};
    auto jpg = encodeJPEG(img, 90);
    return jpg.value;
}

// Each test gets a fresh App with its own temporary folders, the fakes wired in, and a fixed
// clock.
class FileActions : public ::testing::Test {
protected:
    void SetUp() override {
        // Files trashed by the fake land in dir_/bin, and one test counts the entries there.
        trash_ = std::make_shared<FakeTrash>(dir_ / "bin");
        fm_ = std::make_shared<FakeFileManager>();
        clip_ = std::make_shared<FakeClipboard>();
        dialogs_ = std::make_shared<ScriptedDialogs>();
        StoreEnv env;
        env.exeDir = dir_ / "app";
        env.dataDirOverride = dir_ / "data";
        env.defaultBaseURL = "http://127.0.0.1:9";
        env.dirWritable = [](const std::string&) { return true; };
        // The same base value as the timestamps index() gives its entries.
        env.unixNow = [] { return int64_t{1700000000}; };
        env.sealer = std::make_shared<KeyFileSealer>(dir_ / "keys/seal.key");
        AppOptions opts;
        opts.storeEnv = env;
        // These are brace-initialised, so the order of trash, file manager, dialogs and clipboard
        // has to match the field order of the options' files member.
        opts.files = {trash_, fm_, dialogs_, clip_};
        app_.reset(App::create(opts));
        // The tests treat this folder as the place where the actions are allowed, while every path
        // under other_ counts as outside it.
        dl_ = dir_ / "data/图片";
        fs::create_directories(dl_);
    }

    // The reply carries an optional error, a JSON result, and the raw resultText that the listing
    // tests parse themselves.
    BridgeReply call(const std::string& method, json args = json::array()) { return app_->bridge().call(method, args); }

    // Indexes a file as a result; with a URL it can be downloaded again after deletion.
    std::string index(const std::string& path, const std::string& url) {
        // Ids run loc_1, loc_2, … and each timestamp is one higher than the last, so a file
        // indexed later sorts as newer; the listing tests depend on that order.
        LibEntry e;
        e.id = "loc_" + std::to_string(++ids_);
        e.ts = 1700000000 + ids_;
        e.kind = "image";
        e.path = path;
        e.url = url;
        // add returns a falsy error on success, so a failed add is reported but the id is still
        // returned.
        EXPECT_FALSE(app_->lib().add(e));
        return e.id;
    }
    // A linear scan of a snapshot of the index; nullopt means the entry was removed, as happens on
    // delete when there is no URL to download it from again.
    std::optional<LibEntry> entryFor(const std::string& path) {
        for (const auto& e : app_->lib().snapshot())
            if (e.path == path) return e;
        return std::nullopt;
    }

    // dir_ holds the app, the data, the bin and the key, while other_ stands for everything
    // outside the places the app allows.
    TempDir dir_, other_;
    std::shared_ptr<FakeTrash> trash_;
    std::shared_ptr<FakeFileManager> fm_;
    std::shared_ptr<FakeClipboard> clip_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::unique_ptr<App> app_;
    std::string dl_;
    int ids_ = 0;
};

TEST_F(FileActions, DeleteRecyclesMarksAndCountsFailures) {
    const std::string a = dl_ + "/a.png", b = dl_ + "/b.mp4", gone = dl_ + "/gone.png", keep = dl_ + "/keep.png";
    spit(a, pngBytes(40, 30));
    spit(b, "video");
    spit(keep, "keep");
    // Only entries with a URL survive deletion, marked deleted; b is indexed without one and gone
    // with one but with no file on disk.
    index(a, "https://gw/a.png");
    index(b, "");
    index(gone, "https://gw/gone.png");
    const std::string outside = other_ / "x.png";
    spit(outside, "not ours");

    // The same file twice, a file already gone, a path outside every allowed place, and the
    // download folder itself.
    auto r = call("DeleteFiles", json::array({json::array({a, b, a, gone, outside, dl_})}));
    // Six paths give two failures, the outside file and the folder itself; the repeated a is
    // handled once and the missing file does not count.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "有 2 个文件没能删掉（可能正被别的程序占用，或已不在允许的目录里）");
    // Only the files that exist and are allowed reach the bin, a once, so neither the refused
    // paths nor the missing one are offered.
    EXPECT_EQ(trash_->calls, (std::vector<std::string>{a, b}));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(keep));  // the folder is never emptied
    // Even after a was moved to the bin, its entry stays with a snapshot file that still exists on
    // disk.
    auto ea = entryFor(a);
    ASSERT_TRUE(ea);
    EXPECT_TRUE(ea->deleted);
    EXPECT_FALSE(ea->snap.empty());  // the second mention did not wipe the snapshot
    EXPECT_TRUE(fs::exists(ea->snap));
    EXPECT_FALSE(entryFor(b));  // no URL: removed
    auto eg = entryFor(gone);
    ASSERT_TRUE(eg);
    EXPECT_TRUE(eg->deleted);
    // A file that was already gone is marked deleted with no snapshot, since there was nothing
    // left to capture.
    EXPECT_EQ(eg->snap, "");

    spit(dl_ + "/c.png", "c");
    // A path that never existed is not a failure, so one recycled file and nothing else gives a
    // clean answer.
    auto ok = call("DeleteFiles", json::array({json::array({dl_ + "/c.png", dl_ + "/never-there.png"})}));
    ASSERT_FALSE(ok.error);
    EXPECT_EQ(ok.result, (json{{"recycled", 1}, {"permanent", 0}, {"failed", 0}}));
}

TEST_F(FileActions, DeleteFallsBackToPermanentAndOnlyENOENTIsGone) {
    // The refusing bin forces the fallback: the file is removed for good and counted as permanent,
    // not as failed.
    trash_->refuse = true;
    const std::string a = dl_ + "/a.png";
    spit(a, "a");
    auto r = call("DeleteFiles", json::array({json::array({a})}));
    // The message is only evaluated when the assertion fails, so the optional is never
    // dereferenced when it is empty.
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.result, (json{{"recycled", 0}, {"permanent", 1}, {"failed", 0}}));
    EXPECT_FALSE(fs::exists(a));

    // Below a file (ENOTDIR) counts as gone; behind a link loop (ELOOP) the status merely cannot
    // be read, so nothing is marked and the call fails.
    spit(dl_ + "/file.txt", "f");
    // A relative link named loop that points at loop resolves to itself, so any path through it
    // fails to resolve.
    fs::create_symlink("loop", dl_ + "/loop");
    const std::string underFile = dl_ + "/file.txt/x.png", inLoop = dl_ + "/loop/x.png";
    index(underFile, "https://gw/1.png");
    index(inLoop, "https://gw/2.png");
    auto loop = call("DeleteFiles", json::array({json::array({underFile, inLoop})}));
    ASSERT_TRUE(loop.error);
    // One failure: the path behind the loop; the path under a regular file counts as already gone.
    EXPECT_EQ(*loop.error, "有 1 个文件没能删掉（可能正被别的程序占用，或已不在允许的目录里）");
    EXPECT_TRUE(entryFor(underFile)->deleted);
    EXPECT_FALSE(entryFor(inLoop)->deleted);
}

TEST_F(FileActions, DeleteOnTmpfsIsPermanentWithTheRealTrash) {
    // No files are given here, so the app uses its real trash on a folder under /dev/shm.
    AppOptions opts;  // the real GIO trash; tmpfs is never trashed, so no trash folder is touched
    StoreEnv env;
    env.exeDir = dir_ / "app2";
    env.dataDirOverride = dir_ / "data2";
    env.defaultBaseURL = "http://127.0.0.1:9";
    env.dirWritable = [](const std::string&) { return true; };
    env.unixNow = [] { return int64_t{1700000000}; };
    env.sealer = std::make_shared<KeyFileSealer>(dir_ / "keys/seal.key");
    opts.storeEnv = env;
    std::unique_ptr<App> app(App::create(opts));
    // The process id keeps parallel runs from sharing or removing each other's folder.
    const std::string shm = "/dev/shm/lumora-del-" + std::to_string(::getpid());
    fs::create_directories(shm);
    // update returns a falsy error on success; the download folder has to point at the tmpfs
    // folder for the deletion to be allowed there.
    ASSERT_FALSE(app->cfg().update([&](Config& c) { c.downloadDir = shm; }));
    spit(shm + "/t.png", "t");
    auto r = app->bridge().call("DeleteFiles", json::array({json::array({shm + "/t.png"})}));
    // Cleanup runs before any assertion, so a failing check cannot leave the folder behind.
    fs::remove_all(shm);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.result, (json{{"recycled", 0}, {"permanent", 1}, {"failed", 0}}));
}

// The views' page of the listing follows hiding at once, and a malformed query is refused with
// the page's text.
TEST_F(FileActions, LibraryQueryAndIdsFollowHiding) {
    const std::string a = dl_ + "/a.png", b = dl_ + "/b.png";
    spit(a, pngBytes(4, 4));
    spit(b, pngBytes(4, 4));
    index(a, "");
    index(b, "");
    // Only a is hidden; the page right after should already leave it out.
    ASSERT_FALSE(call("HideResults", json::array({json::array({a})})).error);
    auto page = call("LibraryQuery", json::array({{{"limit", 10}}}));
    ASSERT_FALSE(page.error) << *page.error;
    const json answer = json::parse(page.resultText);
    // The total counts visible rows only, so hiding a leaves 1.
    EXPECT_EQ(answer["total"], 1);
    EXPECT_EQ(answer["rows"][0]["savedPath"], b);
    // With showHidden, both paths come back newest first, b before a, because b was indexed later.
    auto ids = call("LibraryIds", json::array({{{"showHidden", true}}}));
    ASSERT_FALSE(ids.error);
    EXPECT_EQ(json::parse(ids.resultText)["paths"], json({b, a}));
    // An unknown kind rejects the whole query with the page's message, instead of returning an
    // empty page.
    auto bad = call("LibraryQuery", json::array({{{"kind", "audio"}}}));
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(*bad.error, "素材查询的参数不对");
}

// A bulk delete cancelled half way: the files before the cancel are in the bin and marked
// deleted, the rest are untouched on disk and in the index, the answer lists what went, and the
// index was written once. The same id can then delete the rest; a cancel that overtakes its call
// stops it before the first file.
TEST_F(FileActions, ACancelledBulkDeleteLeavesEverythingConsistent) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(dl_ + "/r" + std::to_string(i) + ".png");
        spit(paths.back(), pngBytes(8, 8));
        index(paths.back(), "https://gw/r" + std::to_string(i) + ".png");
    }
    // The cancel arrives during the third trash call, before that file moves, so three files go
    // and the fourth is never offered.
    trash_->onCall = [&](size_t n) {
        if (n == 3) {
            ASSERT_FALSE(call("CancelBulk", json::array({"job-1"})).error);
        }
    };
    // rewrites counts how many times the index was written, and the tests compare it with this
    // baseline.
    const uint64_t before = app_->lib().rewrites();
    auto r = call("DeleteFiles", json::array({paths, "job-1"}));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.result["recycled"], 3);
    EXPECT_EQ(r.result["cancelled"], true);
    EXPECT_EQ(r.result["done"], json({paths[0], paths[1], paths[2]}));
    // Three files marked deleted still cost a single write of the index.
    EXPECT_EQ(app_->lib().rewrites() - before, 1u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fs::exists(paths[i]), i >= 3) << i;
        EXPECT_EQ(entryFor(paths[i])->deleted, i < 3) << i;
    }
    // The bin holds exactly the three files listed in done.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 3);

    trash_->onCall = nullptr;
    const std::vector<std::string> untouched(paths.begin() + 3, paths.end());
    auto rest = call("DeleteFiles", json::array({untouched, "job-1"}));  // the first cancel is used up
    ASSERT_FALSE(rest.error);
    EXPECT_EQ(rest.result, (json{{"recycled", 3}, {"permanent", 0}, {"failed", 0}}));
    // The second call writes the index once more, for the remaining three.
    EXPECT_EQ(app_->lib().rewrites() - before, 2u);

    spit(dl_ + "/late.png", "x");
    index(dl_ + "/late.png", "");
    const uint64_t early = app_->lib().rewrites();
    // The cancel comes before its call exists, and the next action with that id must still honour
    // it.
    ASSERT_FALSE(call("CancelBulk", json::array({"job-2"})).error);
    auto none = call("DeleteFiles", json::array({json::array({dl_ + "/late.png"}), "job-2"}));
    ASSERT_FALSE(none.error);
    EXPECT_EQ(none.result["cancelled"], true);
    EXPECT_EQ(none.result["done"], json::array());
    EXPECT_TRUE(fs::exists(dl_ + "/late.png"));
    // Nothing went, so the index is not written at all.
    EXPECT_EQ(app_->lib().rewrites(), early);

    // An export cancelled before it began copies nothing and says so.
    const std::string out = other_ / "out";
    fs::create_directories(out);
    // Each push is one scripted dialog answer, made of an error and the chosen paths; an empty
    // push stands for a cancelled dialog.
    dialogs_->push({{}, {out}});
    ASSERT_FALSE(call("CancelBulk", json::array({"job-3"})).error);
    auto exported = call("ExportFiles", json::array({json::array({dl_ + "/late.png"}), "job-3"}));
    ASSERT_FALSE(exported.error);
    // Even a cancelled export reports the folder that was chosen, along with zero copies and the
    // cancelled flag.
    EXPECT_EQ(exported.result, (json{{"dir", out}, {"copied", 0}, {"cancelled", true}}));
    EXPECT_TRUE(fs::is_empty(out));
}

// ★ by id, for one result or many: one rewrite per call, none when nothing changes; the
// listing's favourites filter follows.
TEST_F(FileActions, FavouritesByIdWriteTheIndexOncePerCall) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        const std::string p = dl_ + "/f" + std::to_string(i) + ".png";
        spit(p, pngBytes(4, 4));
        ids.push_back(index(p, ""));
    }
    const uint64_t before = app_->lib().rewrites();
    // The unknown id is skipped without an error; the result counts entries that actually changed,
    // here 2.
    auto some = call("FavouriteResults", json::array({json::array({ids[0], ids[2], "loc_nope"}), true}));
    ASSERT_FALSE(some.error) << *some.error;
    EXPECT_EQ(some.result, 2);
    EXPECT_EQ(app_->lib().rewrites() - before, 1u);
    // The entry is already a favourite, so nothing changes: 0 is returned and no rewrite happens.
    auto again = call("FavouriteResults", json::array({json::array({ids[0]}), true}));
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(app_->lib().rewrites() - before, 1u);

    auto favs = json::parse(call("LibraryQuery", json::array({{{"fav", true}}})).resultText);
    EXPECT_EQ(favs["total"], 2);
    EXPECT_EQ(favs["rows"][0]["id"], ids[2]);  // newest first
    EXPECT_EQ(favs["rows"][0]["fav"], true);

    auto off = call("FavouriteResults", json::array({json::array({ids[2]}), false}));
    // Clearing the flag counts as a change, leaving one favourite in the filtered listing.
    EXPECT_EQ(off.result, 1);
    favs = json::parse(call("LibraryQuery", json::array({{{"fav", true}}})).resultText);
    EXPECT_EQ(favs["total"], 1);
    // Each bad call has the flag missing, the ids not in an array, or a string where the boolean
    // belongs.
    for (const json& bad : {json::array({json::array({ids[0]})}), json::array({ids[0], true}),
                            json::array({json::array({ids[0]}), "yes"})})
        EXPECT_TRUE(call("FavouriteResults", bad).error) << bad.dump();
}

// LocalURL lets the page view a file anywhere; that never makes it deletable or exportable.
TEST_F(FileActions, ViewingAdmitsNothingForTheActions) {
    const std::string x = other_ / "x.png";
    spit(x, pngBytes(4, 4));
    // Viewing records the file in the viewable set only; the checks below show that this grants no
    // other action.
    ASSERT_FALSE(call("LocalURL", json::array({x})).error);
    ASSERT_TRUE(app_->viewable().has(x));
    const std::string out = other_ / "out";
    fs::create_directories(out);
    // Two folders are queued in case either export reaches its dialog; an empty out afterwards
    // shows that neither wrote anything.
    dialogs_->push({{}, {out}});
    dialogs_->push({{}, {out}});
    EXPECT_TRUE(call("DeleteFiles", json::array({json::array({x})})).error);
    EXPECT_TRUE(call("HideResults", json::array({json::array({x})})).error);
    EXPECT_TRUE(call("ExportFiles", json::array({json::array({x})})).error);
    EXPECT_TRUE(call("ExportSized", json::array({json::array({x}), {{"width", 10}, {"height", 10}}})).error);
    EXPECT_EQ(*call("CopyToClipboard", json::array({x})).error, "这个文件不在可访问的范围里");
    EXPECT_TRUE(fs::exists(x));
    EXPECT_TRUE(trash_->calls.empty());
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(clip_->sets, 0);
}

TEST_F(FileActions, HideAndShow) {
    const std::string a = dl_ + "/a.png", b = dl_ + "/b.png";
    spit(a, "a");
    spit(b, "b");
    const std::string id = index(a, "https://gw/a.png");
    // A list holding only a path outside the allowed places is an error, while an allowed but
    // unindexed file below merely counts 0.
    auto none = call("HideResults", json::array({json::array({other_ / "x.png"})}));
    ASSERT_TRUE(none.error);
    EXPECT_EQ(*none.error, "这些素材不在本机索引里，没法从列表里移走");
    auto notIndexed = call("HideResults", json::array({json::array({b})}));
    ASSERT_FALSE(notIndexed.error);
    EXPECT_EQ(notIndexed.result, 0);
    // Of the three paths, only the indexed a changes; the others are skipped without failing the
    // call.
    auto hid = call("HideResults", json::array({json::array({a, b, other_ / "x.png"})}));
    ASSERT_FALSE(hid.error);
    EXPECT_EQ(hid.result, 1);
    EXPECT_TRUE(entryFor(a)->hidden);

    EXPECT_FALSE(call("ShowResult", json::array({id})).error);
    EXPECT_FALSE(entryFor(a)->hidden);
    // Showing an entry that is already visible fails with the same message as an unknown id.
    for (const std::string& again : {id, std::string("loc_nope")}) {
        auto r = call("ShowResult", json::array({again}));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, "找不到这条记录");
    }
}

TEST_F(FileActions, DialogsAnswersAndCancels) {
    const std::string pic = other_ / "ref.PNG", song = other_ / "song.mp3";
    spit(pic, "p");
    spit(song, "s");
    // Answers are used in the order pushed, one per dialog the calls below open, including the
    // failed and cancelled ones.
    dialogs_->push({});                               // PickImages cancelled
    dialogs_->push({{}, {pic}});                      // PickImages
    dialogs_->push({});                               // PickAudio cancelled
    dialogs_->push({Error::of("对话框打不开"), {}});  // PickAudio fails
    dialogs_->push({{}, {song}});                     // PickAudio
    dialogs_->push({});                               // ExportFiles cancelled

    // A cancelled image pick returns null, a cancelled audio pick an empty string.
    EXPECT_EQ(call("PickImages").result, nullptr);
    EXPECT_FALSE(app_->allow().isAllowedPath(pic));
    // Picking admits exactly the chosen file; its siblings in the same folder stay outside.
    EXPECT_EQ(call("PickImages").result, json::array({pic}));
    EXPECT_TRUE(app_->allow().isAllowedPath(pic));
    EXPECT_FALSE(app_->allow().isAllowedPath(other_ / "sibling.png"));
    EXPECT_EQ(call("PickAudio").result, "");
    EXPECT_EQ(*call("PickAudio").error, "对话框打不开");
    EXPECT_EQ(call("PickAudio").result, song);
    EXPECT_TRUE(app_->picked().has(song));
    auto cancelled = call("ExportFiles", json::array({json::array({pic})}));
    ASSERT_FALSE(cancelled.error);
    EXPECT_EQ(cancelled.result, (json{{"dir", ""}, {"copied", 0}}));

    auto reqs = dialogs_->requests();
    // All six dialogs were opened, including the failed one and the export that was cancelled.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].kind, DialogKind::OpenFiles);
    EXPECT_EQ(reqs[0].title, "选择参考图");
    ASSERT_EQ(reqs[0].filters.size(), 1u);
    EXPECT_EQ(reqs[0].filters[0].name, "图片 (*.png;*.jpg;*.jpeg;*.webp)");
    EXPECT_EQ(reqs[2].kind, DialogKind::OpenFile);
    EXPECT_EQ(reqs[2].title, "选择背景音乐");
    EXPECT_EQ(reqs[2].filters[0].patterns,
              (std::vector<std::string>{"*.mp3", "*.wav", "*.m4a", "*.aac", "*.flac", "*.ogg"}));
    EXPECT_EQ(reqs[5].title, "导出到哪个文件夹");
}

TEST_F(FileActions, ChosenFolders) {
    const std::string dl2 = other_ / "新下载", batch = other_ / "batch";
    fs::create_directories(dl2);
    fs::create_directories(batch);
    dialogs_->push({{}, {dl2}});
    dialogs_->push({});
    // The dialog returns a name that is refused with an error mentioning UTF-8; the name is never
    // written to the configuration file.
    dialogs_->push({{}, {other_ / "bad\xff"}});
    dialogs_->push({{}, {batch}});
    dialogs_->push({{}, {batch + "/"}});  // the same folder as the dialog may spell it

    EXPECT_EQ(call("PickDownloadDir").result, dl2);
    EXPECT_EQ(app_->cfg().get().downloadDir, dl2);
    // A cancelled pick returns an empty string.
    EXPECT_EQ(call("PickDownloadDir").result, "");
    auto bad = call("PickSaveDir");
    ASSERT_TRUE(bad.error);
    EXPECT_NE(bad.error->find("UTF-8"), std::string::npos);
    EXPECT_EQ(call("PickSaveDir").result, batch);
    // The answer keeps the dialog's spelling, trailing slash included, but the stored list holds
    // batch only once.
    EXPECT_EQ(call("PickSaveDir").result, batch + "/");
    EXPECT_EQ(app_->cfg().get().extraDirs, std::vector<std::string>{batch});
    EXPECT_TRUE(app_->dirs().has(batch));
    const std::string written = slurp(app_->cfg().path());
    EXPECT_NE(written.find("batch"), std::string::npos);
    EXPECT_EQ(written.find("bad"), std::string::npos);
}

TEST_F(FileActions, ExportCopiesUnderFreeNames) {
    const std::string out = other_ / "out";
    fs::create_directories(out);
    spit(dl_ + "/photo.png", "photo");
    spit(dl_ + "/notes", "notes");
    dialogs_->push({{}, {out}});
    dialogs_->push({{}, {out}});
    auto first = call(
        "ExportFiles",
        json::array({json::array({dl_ + "/photo.png", dl_ + "/./photo.png", dl_ + "/notes", other_ / "secret.txt"})}));
    ASSERT_TRUE(first.error);
    EXPECT_EQ(*first.error, "有 1 个文件没导出去（文件可能已被移动或删除）");
    auto second = call("ExportFiles", json::array({json::array({dl_ + "/photo.png", dl_ + "/notes"})}));
    ASSERT_FALSE(second.error) << *second.error;
    EXPECT_EQ(second.result, (json{{"dir", out}, {"copied", 2}}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The second export finds both names taken: the free name puts " (2)" before the extension, or
    // at the end when there is none.
    EXPECT_EQ(names, (std::vector<std::string>{"notes", "notes (2)", "photo (2).png", "photo.png"}));
    EXPECT_TRUE(app_->dirs().has(out));
    // An exported copy becomes an allowed path, and its folder joins the app's dirs.
    EXPECT_TRUE(app_->allow().isAllowedPath(out + "/photo (2).png"));
}

TEST_F(FileActions, ExportSizedThroughTheBridge) {
    const std::string out = other_ / "sized";
    fs::create_directories(out);
    spit(dl_ + "/a.b.png", pngBytes(100, 50));
    spit(dl_ + "/c.jpg", jpegBytes(2000, 1000));
    const json sizeArg = {{"width", 800}, {"height", 800}, {"fit", "pad"}, {"format", "JPG"}, {"label", "方图"}};

    EXPECT_EQ(*call("ExportSized", json::array({json::array(), sizeArg})).error, "没有选中任何图片");
    // A zero dimension is refused with the size quoted, and no dialog opens.
    EXPECT_EQ(*call("ExportSized", json::array({json::array({dl_ + "/c.jpg"}), {{"width", 0}, {"height", 5}}})).error,
              "导出尺寸不对(0×5)");
    EXPECT_TRUE(dialogs_->requests().empty());  // both refused before any dialog

    dialogs_->push({});
    auto cancelled = call("ExportSized", json::array({json::array({dl_ + "/c.jpg"}), sizeArg}));
    // A cancelled sized export reports an empty dir and zero for every count.
    EXPECT_EQ(cancelled.result, (json{{"dir", ""}, {"written", 0}, {"upscaled", 0}, {"failed", 0}}));

    dialogs_->push({{}, {out}});
    auto ok =
        call("ExportSized", json::array({json::array({dl_ + "/a.b.png", dl_ + "/c.jpg", dl_ + "/c.jpg"}), sizeArg}));
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_EQ(ok.result, (json{{"dir", out}, {"written", 2}, {"upscaled", 1}, {"failed", 0}}));
    // Only the last extension is dropped, so a.b.png becomes a.b_800x800, and the format JPG gives
    // .jpg.
    EXPECT_TRUE(fs::exists(out + "/a.b_800x800.jpg"));
    EXPECT_TRUE(fs::exists(out + "/c_800x800.jpg"));
    EXPECT_FALSE(fs::exists(out + "/c_800x800 (2).jpg"));  // the duplicate was exported once

    dialogs_->push({{}, {out}});
    fs::remove(dl_ + "/c.jpg");
    // The PNG is written under a free name next to the earlier copy, and the deleted JPEG is the
    // one failure.
    auto partly = call("ExportSized", json::array({json::array({dl_ + "/a.b.png", dl_ + "/c.jpg"}), sizeArg}));
    ASSERT_TRUE(partly.error);
    EXPECT_EQ(*partly.error, "有 1 张没导出去(文件可能已被移动、删除,或者不是图片)");
    EXPECT_TRUE(fs::exists(out + "/a.b_800x800 (2).jpg"));
}

TEST_F(FileActions, RevealAndOpenHandOverOnePath) {
    // The quote and semicolons have to reach the file manager untouched, as a single path.
    const std::string hostile = dl_ + "/a\"; rm -rf ~.png";
    spit(hostile, "x");
    EXPECT_FALSE(call("RevealFile", json::array({hostile})).error);
    // A folder given with a trailing slash is handed over without it.
    EXPECT_FALSE(call("RevealFile", json::array({dl_ + "/"})).error);  // a folder: shown in its parent
    EXPECT_EQ(fm_->revealed, (std::vector<std::string>{hostile, dl_}));
    // Both a missing file and an empty path get the same message.
    for (const std::string& missing : {dl_ + "/none.png", std::string()}) {
        auto r = call("RevealFile", json::array({missing}));
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, "文件不存在");
    }

    const std::string fresh = other_ / "a/b/下载";
    // A download folder that does not exist yet, several levels deep, is created when it is
    // opened.
    ASSERT_FALSE(app_->cfg().update([&](Config& c) { c.downloadDir = fresh; }));
    EXPECT_FALSE(call("OpenDownloadDir").error);
    EXPECT_TRUE(fs::is_directory(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // Checks the permission bits of the created folder.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(fm_->opened, std::vector<std::string>{fresh});
    spit(other_ / "file", "f");
    // A parent that is a regular file makes creating the folder impossible, so the call fails.
    ASSERT_FALSE(app_->cfg().update([&](Config& c) { c.downloadDir = other_ / "file/sub"; }));
    EXPECT_TRUE(call("OpenDownloadDir").error);
}

TEST_F(FileActions, CopyToClipboardByContent) {
    spit(dl_ + "/really-a-jpeg.png", jpegBytes(3, 2));
    spit(dl_ + "/clip.mp4", std::string("\0\0\0\x20"
                                        "ftypisom",
                                        12) +
                                "movie");
    // A PNG header of 20000×20000: refused before any pixel is read.
    spit(dl_ + "/huge.png",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0\0\0\0\0", 33));
    // Valid image content, but outside the allowed places, so it must be refused before it is
    // read.
    spit(other_ / "x.png", pngBytes(2, 2));

    auto outside = call("CopyToClipboard", json::array({other_ / "x.png"}));
    EXPECT_EQ(*outside.error, "这个文件不在可访问的范围里");
    auto missing = call("CopyToClipboard", json::array({dl_ + "/gone.png"}));
    EXPECT_EQ(*missing.error, "文件不在了，可能已被移动或删除");
    auto huge = call("CopyToClipboard", json::array({dl_ + "/huge.png"}));
    EXPECT_EQ(*huge.error, "这张图太大了，复制不了");
    // None of the three refusals touched the clipboard.
    EXPECT_EQ(clip_->sets, 0);

    ASSERT_FALSE(call("CopyToClipboard", json::array({dl_ + "/really-a-jpeg.png"})).error);
    EXPECT_EQ(clip_->format, ClipFormat::DibV5);
    // The DibV5 block is 124 header bytes plus 4 bytes per pixel, so 124 + 3·2·4 = 148 for the 3×2
    // image.
    EXPECT_EQ(clip_->block.size(), 124u + 3 * 2 * 4);
    // Content that is not an image goes on the clipboard as a file list naming the path.
    ASSERT_FALSE(call("CopyToClipboard", json::array({dl_ + "/clip.mp4"})).error);
    EXPECT_EQ(clip_->format, ClipFormat::HDrop);
    EXPECT_EQ(pathFromHdrop(clip_->block).value, dl_ + "/clip.mp4");
    // A folder is named, never read: a file list.
    fs::create_directories(dl_ + "/batch");
    // A folder is never read; it goes on the clipboard as a file list, just like the video.
    ASSERT_FALSE(call("CopyToClipboard", json::array({dl_ + "/batch"})).error);
    EXPECT_EQ(clip_->format, ClipFormat::HDrop);
    EXPECT_EQ(pathFromHdrop(clip_->block).value, dl_ + "/batch");
}

}  // namespace
}  // namespace lumora

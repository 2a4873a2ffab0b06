#pragma once
// Where results land: the dated folder (or a folder the user picked for the batch), a group
// folder, and a file name of the saving time and the task's label or prompt. Claiming a name
// and creating the file are one step, so parallel jobs never share a file. Downloads are
// written to a temporary file beside their final name and moved into place whole.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/client.h"
#include "base/error.h"
#include "base/lifetime.h"
#include "base/paths.h"
#include "recipe/recipe.h"

namespace lumora {

struct SaveContext {
    std::string downloadDir;        // the root of all results
    const PathSet* dirs = nullptr;  // folders the user picked during this run
    Clock* clock = nullptr;         // the saving time (local) of folder and file names
};

// The safe form of a text for a file or folder name: white space trimmed, < > : / \ | ? * " and
// control characters removed, trimmed again, at most 40 code points; a name of dots only is "".
std::string safeName(std::string_view text);
// ".png", ".webp", ".mp4" or ".jpg" by what the content type contains; ".png" otherwise.
std::string extFromContentType(std::string_view contentType);
// The extension at the end of a URL's path (before "?"), taken only when it is one of .png,
// .jpg, .jpeg, .webp, .gif and .mp4 in any letter case; "" otherwise.
std::string extFromURL(std::string_view url);

// The folder a request's results go to, made with its parents (0755).
// Error: "创建下载目录失败: %w".
Result<std::string> resultFolder(const SaveContext& ctx, const GenerateRequest& req);

// Claims a new name in the request's folder by creating it exclusively (an empty file, 0644):
// "HHMMSS_<name><ext>", then "HHMMSS_<name>_<n><ext>" while the name is taken.
Result<std::string> claimResultPath(const SaveContext& ctx, std::string_view ext, const GenerateRequest& req);

// Writes `bytes` as a new result; the extension comes from the content type when `ext` is "".
Result<std::string> saveResult(const SaveContext& ctx, std::string_view bytes, std::string_view contentType,
                               std::string_view ext, const GenerateRequest& req);

// Whether a file name is one of ResultTempFile's: ".lumora-" + 16 lower-case hex digits + ".part".
bool isResultTempName(std::string_view name);
// Removes temporary download files a crash left behind: regular files of that exact name,
// last changed a day or more before `now`, in `root` and the folders below it down to `depth`
// levels (results sit in <day>/<group>). Links are neither followed nor removed.
// Answers how many were removed.
int sweepStaleTempFiles(const std::string& root, std::chrono::system_clock::time_point now, int depth = 2);

// A result being downloaded: a hidden temporary file in the result folder that a failed or
// abandoned download leaves nowhere. Write errors read "保存失败: %w".
class ResultTempFile : public DownloadSink {
public:
    static Result<std::unique_ptr<ResultTempFile>> create(const std::string& folder);
    ~ResultTempFile() override;
    ResultTempFile(const ResultTempFile&) = delete;
    ResultTempFile& operator=(const ResultTempFile&) = delete;

    Error reset() override;
    Error write(std::string_view chunk) override;
    // The first write error, if any.
    const Error& failure() const { return failure_; }
    const std::string& path() const { return path_; }

    // Writes the recipe into the downloaded file (a PNG, JPEG, WebP or MP4) as a new temporary
    // file that then takes this one's place, so the result appears with its recipe or not at
    // all. A file the writers cannot read stays as it came; only a failed write is an error.
    Error addRecipe(const Recipe& recipe);

    // Moves the finished file to a newly claimed name; the temporary file is gone afterwards
    // either way.
    Result<std::string> place(const SaveContext& ctx, std::string_view ext, const GenerateRequest& req);

private:
    ResultTempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    void discard();

    std::string path_;
    int fd_ = -1;
    Error failure_;
};

}  // namespace lumora

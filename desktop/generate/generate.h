#pragma once
// One generation from the page's request to a saved file and a library entry. Images run as a
// gateway task polled every 2 s for up to 12 minutes (the synchronous call when the gateway has
// no tasks); videos as a job polled every 4 s for up to 30 minutes. Every wait listens to the
// application's lifetime: closing the program ends waiting jobs with "已取消", and image tasks
// are cancelled at the gateway with a request of their own that still goes out.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "gateway/client.h"
#include "base/error.h"
#include "library/libindex.h"
#include "library/library.h"
#include "base/lifetime.h"
#include "base/paths.h"
#include "generate/results.h"

namespace lumora {

inline constexpr std::chrono::seconds kImagePollInterval{2};
inline constexpr std::chrono::minutes kImageTimeLimit{12};
inline constexpr std::chrono::seconds kCancelBudget{5};
inline constexpr std::chrono::seconds kVideoPollInterval{4};
inline constexpr std::chrono::minutes kVideoTimeLimit{30};

struct GenResult {
    std::string savedPath, thumb, full;
    bool undownloaded = false;  // the result exists at the gateway but could not be downloaded
    std::string resultURL;
};

json genResultToJSON(const GenResult& r);
// The page's request record; a member of the wrong type is an error.
Result<GenerateRequest> generateRequestFromJSON(const json& v);
ResultMeta resultMetaOf(const GenerateRequest& req);

// What the saved file records about how it was made beyond the request itself.
struct RecipeExtras {
    std::string taskId, revisedPrompt;
};
// The recipe of a request: its fields, the references by their bytes' SHA-256, file name and
// size (a reference that cannot be read is named without a hash), the time and this version.
Recipe recipeFor(const GenerateRequest& req, const RecipeExtras& extras, std::chrono::system_clock::time_point now);

struct GeneratorDeps {
    Client* client = nullptr;
    LibIndex* lib = nullptr;
    Clock* clock = nullptr;
    const PathSet* dirs = nullptr;             // folders picked during this run
    std::function<std::string()> downloadDir;  // read at every save
    std::function<bool()> writeRecipe;         // whether saved files carry their recipe; read at every save
    std::function<LifetimePtr()> lifetime;     // the application's lifetime
};

class Generator {
public:
    explicit Generator(GeneratorDeps deps) : d_(std::move(deps)) {}

    // `Generate`: a blank prompt fails with "提示词不能为空" before anything is sent.
    Result<GenResult> generate(GenerateRequest req);
    // `RedownloadResult`: a result whose first download failed.
    Result<GenResult> redownload(const std::string& url, const GenerateRequest& req);
    // `RestoreResult`: a deleted library entry fetched again. Calls for the same entry at the
    // same time share one download.
    Result<LibRow> restore(const std::string& id);

private:
    Result<GenResult> generateImage(GenerateRequest req, const Lifetime& life);
    Result<GenResult> generateImageSync(const GenerateRequest& req, const Lifetime& life);
    Result<GenResult> generateVideo(const GenerateRequest& req, const Lifetime& life);
    Result<GenResult> deliverImage(const std::string& url, const GenerateRequest& req, const Lifetime& life,
                                   const RecipeExtras& extras);
    Result<LibRow> restoreOnce(const std::string& id);
    void cancelTask(const std::string& taskID);

    // A download into the request's folder, moved to a claimed name. `fetchFailed` tells a
    // failed download (nothing written) from a failed save.
    struct Saved {
        std::string path;
        Error err;
        bool fetchFailed = false;
    };
    using Fetcher = std::function<Result<Fetched>(DownloadSink&)>;
    using ExtChooser = std::function<std::string(const Fetched&)>;
    Saved download(const GenerateRequest& req, const Fetcher& fetch, const ExtChooser& ext,
                   const RecipeExtras& extras = {});
    LibEntry record(const std::string& path, const std::string& url, const GenerateRequest& req);
    GenResult answer(const std::string& path, const GenerateRequest& req) const;
    SaveContext saveContext() const;

    GeneratorDeps d_;
    std::mutex restoringMu_;
    std::map<std::string, std::shared_future<Result<LibRow>>> restoring_;
};

}  // namespace lumora

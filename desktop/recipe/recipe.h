#pragma once
// How a result was made, written into the result file itself and read back from any file: the
// record ("lumora.recipe": 1) as strict JSON. It names no credentials, no account and no local
// path; references are known by their bytes' SHA-256, their file name and their size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumora {

inline constexpr int kRecipeVersion = 1;
// A recipe text above this is ignored, wherever it is found.
inline constexpr size_t kMaxRecipeBytes = 256 * 1024;

struct RecipeRef {
    std::string sha256;  // 64 lower-case hex digits
    std::string name;    // the file name only
    int64_t size = 0;
    bool operator==(const RecipeRef&) const = default;
};

// One shot of a film: the shot's own recipe when its file had one, else its file's hash.
struct RecipeShot {
    std::string sha256;
    double seconds = 0;
    std::string recipe;  // the shot's recipe as JSON text, "" when it had none
    bool operator==(const RecipeShot&) const = default;
};

struct Recipe {
    std::string kind;           // "image" or "video"
    std::string model;          // the model asked for
    std::string modelUsed;      // the alternate actually used after a fallback, else ""
    std::string prompt;         // as sent
    std::string revisedPrompt;  // the gateway's own revision, when it answered one
    std::string ratio, resolution, duration;
    bool transparent = false;
    std::vector<RecipeRef> refs;
    std::string templateName;  // the set template and its item, when it came from one
    std::string group, label;
    std::string shot;  // the storyboard shot it was made for
    std::vector<RecipeShot> shots;
    std::string musicSha256;  // a film's music
    std::string taskId;
    std::string time;     // UTC, "2026-03-02T15:30:12Z"
    std::string version;  // the program's version

    bool operator==(const Recipe&) const = default;
};

// Compact JSON with "lumora.recipe" first; empty members are left out.
std::string recipeToJSON(const Recipe& r);
// Strict: an object with "lumora.recipe" an integer of at least 1, every known member of its
// type (a wrong type fails the whole read), unknown members ignored, at most kMaxRecipeBytes.
Result<Recipe> recipeFromJSON(std::string_view text);

// "2026-03-02T15:30:12Z" for seconds since 1970.
std::string recipeTime(int64_t unixSeconds);
// White space (ASCII and the ideographic space) trimmed at both ends.
std::string trimText(std::string_view s);
// The last part of a path ("a/b/c.png" -> "c.png").
std::string fileNameOf(std::string_view path);

}  // namespace lumora

/*
 * Turns a Recipe into compact JSON with the version key first and reads such JSON back, refusing
 * anything not shaped as expected. Empty strings are left out when writing, so an absent member
 * and an empty one read back the same. Reading checks size, parse, object type and a version of at
 * least 1 before any field. It then reads refs and shots item by item, failing the whole recipe on
 * the first bad one.
 */
#include "recipe/recipe.h"

#include <ctime>

#include "base/jsonio.h"

namespace lumora {

namespace {

constexpr std::string_view kVersionKey = "lumora.recipe";

// Leaves the key out when the value is empty, so readers see no member rather than "".
void put(ordered_json& o, const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
}

// Every read failure carries the same fixed prefix before its reason.
Error bad(const std::string& why) { return Error::of("生成参数读不懂：" + why); }

}  // namespace

std::string recipeToJSON(const Recipe& r) {
    ordered_json o;
    o[std::string(kVersionKey)] = kRecipeVersion;
    put(o, "kind", r.kind);
    put(o, "model", r.model);
    put(o, "modelUsed", r.modelUsed);
    put(o, "prompt", r.prompt);
    put(o, "revisedPrompt", r.revisedPrompt);
    put(o, "ratio", r.ratio);
    put(o, "resolution", r.resolution);
    put(o, "duration", r.duration);
    if (r.transparent) o["transparent"] = true;
    if (!r.refs.empty()) {
        ordered_json refs = ordered_json::array();
        // Each reference always writes all three keys, even when its name is empty.
        for (const auto& ref : r.refs) refs.push_back({{"sha256", ref.sha256}, {"name", ref.name}, {"size", ref.size}});
        o["refs"] = std::move(refs);
    }
    put(o, "template", r.templateName);
    put(o, "group", r.group);
    put(o, "label", r.label);
    put(o, "shot", r.shot);
    if (!r.shots.empty()) {
        ordered_json shots = ordered_json::array();
        for (const auto& s : r.shots) {
            ordered_json one;
            put(one, "sha256", s.sha256);
            one["seconds"] = s.seconds;
            if (!s.recipe.empty()) {
                // A shot's recipe text is nested as an object only when it parses to one;
                // otherwise the shot keeps just its hash and seconds.
                auto parsed = ordered_json::parse(s.recipe, nullptr, false);
                if (!parsed.is_discarded() && parsed.is_object()) one["recipe"] = std::move(parsed);
            }
            shots.push_back(std::move(one));
        }
        o["shots"] = std::move(shots);
    }
    put(o, "musicSha256", r.musicSha256);
    put(o, "taskId", r.taskId);
    put(o, "time", r.time);
    put(o, "version", r.version);
    // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in any string is replaced rather
    // than throwing.
    return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<Recipe> recipeFromJSON(std::string_view text) {
    using R = Result<Recipe>;
    // The size is checked before parsing, so an oversized text is refused without being parsed.
    if (text.size() > kMaxRecipeBytes) return R::fail(bad("太大了"));
    auto parsed = parseJSON(text);
    if (!parsed.ok()) return R::fail(bad(parsed.err.text()));
    const json& v = parsed.value;
    if (!v.is_object()) return R::fail(bad("不是一个对象"));
    const json* ver = memberCI(v, kVersionKey);
    const auto version = ver ? integerOf(*ver) : std::nullopt;
    // Any integer version of 1 or more is accepted, including ones above kRecipeVersion.
    if (!version || *version < 1) return R::fail(bad("没有版本号"));

    Recipe r;
    Error e = FieldReader(v)
                  .str("kind", r.kind)
                  .str("model", r.model)
                  .str("modelUsed", r.modelUsed)
                  .str("prompt", r.prompt)
                  .str("revisedPrompt", r.revisedPrompt)
                  .str("ratio", r.ratio)
                  .str("resolution", r.resolution)
                  .str("duration", r.duration)
                  .boolean("transparent", r.transparent)
                  .str("template", r.templateName)
                  .str("group", r.group)
                  .str("label", r.label)
                  .str("shot", r.shot)
                  .str("musicSha256", r.musicSha256)
                  .str("taskId", r.taskId)
                  .str("time", r.time)
                  .str("version", r.version)
                  .error();
    if (e) return R::fail(bad(e.text()));
    if (const json* refs = memberCI(v, "refs")) {
        if (!refs->is_array()) return R::fail(bad("refs 不是数组"));
        for (const json& item : *refs) {
            if (!item.is_object()) return R::fail(bad("refs 里有不是对象的项"));
            RecipeRef ref;
            if (Error fe =
                    FieldReader(item).str("sha256", ref.sha256).str("name", ref.name).integer("size", ref.size).error())
                return R::fail(bad(fe.text()));
            // A name such as "dir/a.png" is stored as "a.png".
            ref.name = fileNameOf(ref.name);  // never a path, whatever the file says
            r.refs.push_back(std::move(ref));
        }
    }
    if (const json* shots = memberCI(v, "shots")) {
        if (!shots->is_array()) return R::fail(bad("shots 不是数组"));
        for (const json& item : *shots) {
            if (!item.is_object()) return R::fail(bad("shots 里有不是对象的项"));
            RecipeShot s;
            if (Error fe = FieldReader(item).str("sha256", s.sha256).number("seconds", s.seconds).error())
                return R::fail(bad(fe.text()));
            if (const json* inner = memberCI(item, "recipe")) {
                if (!inner->is_object()) return R::fail(bad("shots 的 recipe 不是对象"));
                // The inner recipe is kept as JSON text again, produced by dumpWireJSON from the
                // parsed object.
                s.recipe = dumpWireJSON(*inner);
            }
            r.shots.push_back(std::move(s));
        }
    }
    return {std::move(r), {}};
}

// Formats in UTC: 0 gives "1970-01-01T00:00:00Z", whose 20 characters fit the 32-byte buffer.
std::string recipeTime(int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Bytes '\t' through '\r' and space are the ASCII white space; U+3000 is matched as its three
// UTF-8 bytes, so "\xE3\x80\x80 hi\n" trims to "hi".
std::string trimText(std::string_view s) {
    constexpr std::string_view kIdeographic = "\xE3\x80\x80";
    for (;;) {
        if (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r')))
            s.remove_prefix(1);
        else if (s.substr(0, 3) == kIdeographic)
            s.remove_prefix(3);
        else
            break;
    }
    for (;;) {
        if (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
            s.remove_suffix(1);
        else if (s.size() >= 3 && s.substr(s.size() - 3) == kIdeographic)
            s.remove_suffix(3);
        else
            break;
    }
    return std::string(s);
}

std::string fileNameOf(std::string_view path) {
    // Both slash kinds count as separators: "C:\x\y.png" gives "y.png", and a path ending in a
    // separator gives "".
    const size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace lumora

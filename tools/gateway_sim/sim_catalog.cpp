// The simulator's model lists: managed backends with prices, the image catalogue and the
// video presets, shaped so that every view of the page has something to show (an alias
// group of two backends, a disabled backend, a catalogue-only entry, fractional prices,
// video ratios written "16x9", a video model that needs a first frame).
#include "sim_internal.h"

namespace lumora::sim {

namespace {
// The ten image ratios shared by the entries that take the full set: lumo-image-2, both
// nano-banana-2 backends and gpt-image-2 here, plus the matching catalogue entries.
const json kImageRatios = {"1:1", "4:3", "3:4", "16:9", "9:16", "3:2", "2:3", "21:9", "5:4", "4:5"};
}

// Rebuilt on each call and returned as {"data": [...]}; modelFor searches it before
// unlistedModels. Entries may leave keys out, and callers read them through json::value defaults:
// a missing "enabled" counts as true in modelFor, and a missing "max_reference_images" counts as 0
// in the media routes.
json GatewaySim::Impl::managedModels() {
    json data = json::array();
    // Priced 4, 8 and 16 credits for 1K, 2K and 4K; an image request naming "lumo-image-2" at "2K"
    // is charged 8.
    data.push_back({{"id", "lumo-image-2"},
                    {"alias", ""},
                    {"name", "Lumo Image 2"},
                    {"type", "image"},
                    {"enabled", true},
                    {"weight", 100},
                    {"ratios", kImageRatios},
                    {"resolutions", {"1K", "2K", "4K"}},
                    {"durations", json::array()},
                    {"image_to_image", true},
                    {"max_reference_images", 6},
                    {"supports_transparent", true},
                    {"prices", {{"1K", 4}, {"2K", 8}, {"4K", 16}}},
                    {"duration_prices", json::object()}});
    // Two backends share the alias "nano-banana-2", and modelFor keeps the higher weight. A
    // request for the alias therefore resolves to this record (weight 9 against 7) and pays its
    // prices, e.g. 16 at 2K rather than 18.
    data.push_back({{"id", "adobe-nano-banana-2"},
                    {"alias", "nano-banana-2"},
                    {"name", "Nano Banana 2"},
                    {"type", "image"},
                    {"enabled", true},
                    {"weight", 9},
                    {"ratios", kImageRatios},
                    {"resolutions", {"1K", "2K", "4K"}},
                    {"image_to_image", true},
                    {"max_reference_images", 4},
                    {"supports_transparent", false},
                    {"prices", {{"1K", 8}, {"2K", 16}, {"4K", 32}}}});
    // Reachable by its own id "runway-nano-banana-2". outputFormat gives jpeg for either backend
    // id, and for the alias, because each contains "nano-banana".
    data.push_back({{"id", "runway-nano-banana-2"},
                    {"alias", "nano-banana-2"},
                    {"name", "Nano Banana 2"},
                    {"type", "image"},
                    {"enabled", true},
                    {"weight", 7},
                    {"ratios", kImageRatios},
                    {"resolutions", {"1K", "2K", "4K"}},
                    {"image_to_image", true},
                    {"max_reference_images", 4},
                    {"supports_transparent", false},
                    {"prices", {{"1K", 10}, {"2K", 18}, {"4K", 36}}}});
    // Lists 4K but prices only 1K and 2K. priceOf returns -1 for 4K, so a 4K request is refused
    // with 400. The 0.5 price at 1K leaves fractional balances. With image_to_image false, any
    // reference image is refused.
    data.push_back({{"id", "lumo-flash"},
                    {"alias", ""},
                    {"name", "Lumo Flash"},
                    {"type", "image"},
                    {"enabled", true},
                    {"weight", 50},
                    {"ratios", {"1:1", "16:9", "9:16"}},
                    {"resolutions", {"1K", "2K", "4K"}},
                    {"image_to_image", false},
                    {"max_reference_images", 0},
                    {"supports_transparent", false},
                    {"prices", {{"1K", 0.5}, {"2K", 1.5}}}});
    // Disabled, so modelFor skips it and a request naming "lumo-legacy" gets the "not found or
    // disabled" 400. It has no image_to_image key, which reads as false.
    data.push_back({{"id", "lumo-legacy"},
                    {"alias", ""},
                    {"name", "Lumo Legacy"},
                    {"type", "image"},
                    {"enabled", false},
                    {"weight", 1},
                    {"ratios", {"1:1"}},
                    {"resolutions", {"1K"}},
                    {"prices", {{"1K", 1}}}});
    // Ratios are written "16x9" here. 480p is listed but unpriced, and the video route only
    // derives "720p" or "1080p" anyway. The duration price is added to the resolution price: 1080p
    // for 10s costs 40 + 45 = 85, and 5s adds 0.
    data.push_back({{"id", "lumo-video-1"},
                    {"alias", ""},
                    {"name", "Lumo Video 1"},
                    {"type", "video"},
                    {"enabled", true},
                    {"weight", 80},
                    {"ratios", {"16x9", "9x16", "1x1"}},
                    {"resolutions", {"480p", "720p", "1080p"}},
                    {"durations", {"5s", "10s"}},
                    {"image_to_image", true},
                    {"max_reference_images", 1},
                    {"supports_transparent", false},
                    {"prices", {{"720p", 25}, {"1080p", 40}}},
                    {"duration_prices", {{"5s", 0}, {"10s", 45}}}});
    // requiresReference finds the preset with this id marked requires_reference, so a video
    // request without an input_reference[] file is refused. max_reference_images 1 allows no more
    // than one.
    data.push_back({{"id", "lumo-video-firstframe"},
                    {"alias", ""},
                    {"name", "Lumo First Frame"},
                    {"type", "video"},
                    {"enabled", true},
                    {"weight", 60},
                    {"ratios", {"16:9", "9:16", "21:9"}},
                    {"resolutions", {"720p", "1080p"}},
                    {"durations", {"5s"}},
                    {"image_to_image", true},
                    {"max_reference_images", 1},
                    {"prices", {{"720p", 20}, {"1080p", 30}}},
                    {"duration_prices", {{"5s", 0}}}});
    return json{{"data", data}};
}

// The public image list, keyed by what a request names (the alias for grouped backends), with
// display labels and a requires_reference flag. modelFor does not read this list, so what is shown
// and what a request can use are set in two places.
json GatewaySim::Impl::catalog() {
    json data = json::array();
    data.push_back({{"id", "lumo-image-2"},
                    {"label", "Lumo 图像 2"},
                    {"type", "image"},
                    {"ratios", kImageRatios},
                    {"resolutions", {"1K", "2K", "4K"}},
                    {"image_to_image", true},
                    {"max_reference_images", 6},
                    {"requires_reference", false}});
    // One entry for the alias, while managedModels holds the two backends behind it.
    data.push_back({{"id", "nano-banana-2"},
                    {"label", "Nano Banana 2"},
                    {"type", "image"},
                    {"ratios", kImageRatios},
                    {"resolutions", {"1K", "2K", "4K"}},
                    {"image_to_image", true},
                    {"max_reference_images", 4},
                    {"requires_reference", false}});
    // Shows only 1K and 2K, the two resolutions the backend record prices.
    data.push_back({{"id", "lumo-flash"},
                    {"label", "Lumo 极速"},
                    {"type", "image"},
                    {"ratios", {"1:1", "16:9", "9:16"}},
                    {"resolutions", {"1K", "2K"}},
                    {"image_to_image", false},
                    {"max_reference_images", 0},
                    {"requires_reference", false}});
    // Keyed by "key" with requires_reference true. Neither model list has a backend for
    // "lumo-sketch", so modelFor finds nothing and a request for it gets a 400.
    data.push_back({{"key", "lumo-sketch"},
                    {"label", "Lumo 线稿（即将上线）"},
                    {"type", "image"},
                    {"ratios", {"1:1"}},
                    {"resolutions", {"1K"}},
                    {"image_to_image", true},
                    {"max_reference_images", 1},
                    {"requires_reference", true}});
    return json{{"data", data}};
}

// The video presets, and the only list requiresReference reads. Their resolutions omit 480p.
json GatewaySim::Impl::videoPresets() {
    json data = json::array();
    data.push_back({{"id", "lumo-video-1"},
                    {"label", "Lumo 视频 1"},
                    {"type", "video"},
                    {"ratios", {"16x9", "9x16", "1x1"}},
                    {"resolutions", {"720p", "1080p"}},
                    {"durations", {"5s", "10s"}},
                    {"image_to_image", true},
                    {"max_reference_images", 1},
                    {"requires_reference", false}});
    data.push_back({{"id", "lumo-video-firstframe"},
                    {"label", "Lumo 首帧视频"},
                    {"type", "video"},
                    {"ratios", {"16:9", "9:16", "21:9"}},
                    {"resolutions", {"720p", "1080p"}},
                    {"durations", {"5s"}},
                    {"image_to_image", true},
                    {"max_reference_images", 1},
                    {"requires_reference", true}});
    return json{{"data", data}};
}

// Models a request may name that the lists do not show. modelFor searches them only when no
// managed record matched the key.
json GatewaySim::Impl::unlistedModels() {
    json data = json::array();
    data.push_back({{"id", "gpt-image-2"},
                    {"alias", ""},
                    {"name", "GPT Image 2"},
                    {"type", "image"},
                    {"enabled", true},
                    {"weight", 10},
                    {"ratios", kImageRatios},
                    {"resolutions", {"1K", "2K"}},
                    {"image_to_image", true},
                    {"max_reference_images", 4},
                    {"supports_transparent", true},
                    {"prices", {{"1K", 6}, {"2K", 12}}}});
    // Shots name every asset they show, so the default takes more references than the listed ones.
    data.push_back({{"id", "lumo-video-default"},
                    {"alias", ""},
                    {"name", "Lumo Video (default)"},
                    {"type", "video"},
                    {"enabled", true},
                    {"weight", 1},
                    {"ratios", {"16x9", "9x16", "1x1"}},
                    {"resolutions", {"480p", "720p", "1080p"}},
                    {"durations", {"5s", "10s"}},
                    {"image_to_image", true},
                    {"max_reference_images", 6},
                    {"prices", {{"720p", 25}, {"1080p", 40}}},
                    {"duration_prices", {{"5s", 0}, {"10s", 45}}}});
    return json{{"data", data}};
}

// Any type other than "video" gets the image default. "lumo-video-default" exists only in
// unlistedModels, so it resolves through modelFor's second pass.
std::string GatewaySim::Impl::defaultModelKey(const std::string& type) {
    return type == "video" ? "lumo-video-default" : "lumo-image-2";
}

// Returns a copy of the best enabled record of the wanted type whose id or alias equals the key.
// Example: "nano-banana-2" for "image" matches the adobe (9) and runway (7) records and returns
// adobe's. "lumo-video-1" asked as "image" matches nothing, because the type differs.
std::optional<json> GatewaySim::Impl::modelFor(const std::string& key, const std::string& type) {
    std::optional<json> best;
    // Managed models come first; the unlisted pass only runs when the managed pass found nothing.
    for (const json& all : {managedModels(), unlistedModels()}) {
        for (const auto& m : all["data"]) {
            // Disabled records are never returned; a record without "enabled" counts as enabled.
            if (!m.value("enabled", true) || m.value("type", "") != type) continue;
            if (m.value("id", "") != key && m.value("alias", "") != key) continue;
            // Strict comparison, so on equal weights the record listed first is kept.
            if (!best || m.value("weight", 0) > best->value("weight", 0)) best = m;
        }
        if (best) break;
    }
    return best;
}

// Only the video presets are consulted. An unknown key, or one such as "lumo-video-default" that
// has no preset, needs no reference.
bool GatewaySim::Impl::requiresReference(const std::string& key) {
    const json all = videoPresets();
    for (const auto& p : all["data"])
        if (p.value("id", "") == key) return p.value("requires_reference", false);
    return false;
}

// Decided from the key the request named, not the backend chosen. Any key containing "nano-banana"
// gives jpeg, "lumo-flash" gives webp, and everything else gives png. The task and sync paths
// force png when transparency is asked for.
std::string GatewaySim::Impl::outputFormat(const std::string& modelKey) {
    if (modelKey == "nano-banana-2" || modelKey.find("nano-banana") != std::string::npos) return "jpeg";
    if (modelKey == "lumo-flash") return "webp";
    return "png";
}

}  // namespace lumora::sim

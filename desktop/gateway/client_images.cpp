// Image endpoints of the client: tasks (create, poll, cancel), the synchronous call used when
// the gateway offers no tasks, request sizes from ratio and resolution, and the choice between
// sending references as files and reusing the gateway's signed URLs of earlier results.
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>

#include "gateway/client.h"
#include "library/libindex.h"
#include "gateway/refcheck.h"
#include "gateway/refupload.h"

namespace lumora {

namespace {

template <class T>
Result<T> fail(Error e) {
    return Result<T>::fail(std::move(e));
}

// Message returned by the image calls when the credentials hold no API key.
const char* kNoKey = "还没有 API Key，请重新登录";

// Covers ASCII white space only, unlike trimUnicodeSpace. It is used to trim the ratio and
// resolution texts.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// An absent key leaves out untouched, while a present array replaces its contents. Null entries
// become empty ImageData values.
Error decodeImageData(const json& v, std::string_view key, std::vector<ImageData>& out) {
    const json* data = memberCI(v, key);
    if (!data) return {};
    if (!data->is_array()) return memberTypeError(key, *data, "[]imageData");
    out.clear();
    for (const auto& item : *data) {
        ImageData d;
        if (!item.is_null()) {
            if (!item.is_object()) return memberTypeError(key, item, "imageData");
            Error e = FieldReader(item)
                          .str("url", d.url)
                          .str("b64_json", d.b64Json)
                          .str("revised_prompt", d.revisedPrompt)
                          .error();
            if (e) return e;
        }
        out.push_back(std::move(d));
    }
    return {};
}

// Safe multiplication and addition in 64 bits.
bool mulAdd(int64_t a, int64_t b, int64_t c, int64_t& out) {
    int64_t m;
    return !__builtin_mul_overflow(a, b, &m) && !__builtin_add_overflow(m, c, &out);
}

// The fields every image request carries: size from ratio and resolution, resolution as is.
std::string sizeOf(const GenerateRequest& r) { return imageSize(r.ratio, r.resolution); }

}  // namespace

Error decodeImageTask(const json& v, ImageTask& out) {
    if (Error e = expectRecord(v, "imageTask")) return e;
    if (v.is_null()) return {};
    Error e = FieldReader(v)
                  .str("id", out.id)
                  .str("status", out.status)
                  .str("phase", out.phase)
                  .str("error", out.error)
                  .error();
    if (e) return e;
    return decodeImageData(v, "data", out.data);
}

Error decodeImageResult(const json& v, ImageResult& out) {
    if (Error e = expectRecord(v, "imageResult")) return e;
    if (v.is_null()) return {};
    return decodeImageData(v, "data", out.data);
}

// Accepts ASCII digits only, with no sign or spaces. Examples: "007" gives 7; "", "12a" and
// "9223372036854775808" (one past the int64 maximum) give nullopt.
std::optional<int64_t> parseDecimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (!mulAdd(v, 10, c - '0', v)) return std::nullopt;
    }
    return v;
}

// Splits at the first colon and trims each side. "16 : 9" gives (16,9), while "16:9:1" fails
// because its right side is "9:1"; a zero on either side also fails.
std::optional<std::pair<int64_t, int64_t>> parseRatio(std::string_view ratio) {
    const size_t colon = ratio.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto w = parseDecimal(trim(ratio.substr(0, colon)));
    auto h = parseDecimal(trim(ratio.substr(colon + 1)));
    if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
    return std::make_pair(*w, *h);
}

// Text containing an x or X is taken as an explicit size and passed through, e.g. "1024x768". A
// ratio that cannot be parsed is also passed through unchanged.
std::string imageSize(std::string_view ratioText, std::string_view resolution) {
    const std::string_view ratio = trim(ratioText);
    if (ratio.empty()) return {};
    for (char c : ratio)
        if (c == 'x' || c == 'X') return std::string(ratio);
    auto wh = parseRatio(ratio);
    if (!wh) return std::string(ratio);
    const std::string_view res = trim(resolution);
    // A resolution beginning with "2K" sets a 2048 edge and one beginning with "4K" sets 4096.
    // Anything else, including lowercase "2k", keeps 1024.
    int64_t edge = 1024;
    if (res.substr(0, 2) == "2K") edge = 2048;
    if (res.substr(0, 2) == "4K") edge = 4096;
    const auto [w, h] = *wh;
    int64_t width, height;
    // The longer side gets the edge and the shorter is rounded to the nearest pixel by adding half
    // the divisor. Example: 16:9 at 1024 gives height (9*1024+8)/16 = 576, so "1024x576". Portrait
    // 9:16 at 2K gives width (9*2048+8)/16 = 1152, so "1152x2048".
    if (w < h) {
        if (!mulAdd(w, edge, h / 2, width)) return std::string(ratio);
        width /= h;
        height = edge;
    } else {
        if (!mulAdd(h, edge, w / 2, height)) return std::string(ratio);
        height /= w;
        width = edge;
    }
    return std::to_string(width) + "x" + std::to_string(height);
}

// Twelve random bytes become "lmr-" followed by 24 lowercase hex digits. Only when RAND_bytes
// fails does the id fall back to the wall clock in nanoseconds.
std::string newTaskID() {
    unsigned char raw[12];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        return "lmr-" + std::to_string(ns.count());
    }
    static const char* hex = "0123456789abcdef";
    std::string id = "lmr-";
    for (unsigned char b : raw) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

// The synchronous path sends JSON to /v1/images/generations when there are no references, and
// otherwise a multipart form with the files under "image[]" to /v1/images/edits. It uses slow_
// instead of http_, and an answer without images is an error.
Result<ImageResult> Client::generateImage(const Lifetime& life, const GenerateRequest& req) const {
    const Creds c = creds();
    if (c.apiKey.empty()) return fail<ImageResult>(Error::of(kNoKey));
    if (Error e = checkReferences(req.refs)) return fail<ImageResult>(e);
    HttpRequest http;
    if (req.refs.empty()) {
        json body{{"model", req.model},  {"prompt", req.prompt},         {"n", 1},
                  {"size", sizeOf(req)}, {"resolution", req.resolution}, {"response_format", "url"}};
        // The synchronous API takes background=transparent, whereas the task API below takes a
        // "transparent" flag.
        if (req.transparent) body["background"] = "transparent";
        http = apiRequest(c, "POST", "/v1/images/generations", Credential::APIKey, &body);
    } else {
        MultipartForm form;
        form.addField("model", req.model);
        form.addField("prompt", req.prompt);
        form.addField("n", "1");
        form.addField("size", sizeOf(req));
        form.addField("resolution", req.resolution);
        form.addField("response_format", "url");
        if (req.transparent) form.addField("background", "transparent");
        if (Error e = writeReferenceFiles(form, "image[]", req.refs)) return fail<ImageResult>(e);
        http = apiFormRequest(c, "POST", "/v1/images/edits", Credential::APIKey, form);
    }
    auto ans = doJSON(life, slow_, std::move(http));
    if (!ans.ok()) return fail<ImageResult>(ans.err);
    ImageResult out;
    if (Error e = decodeImageResult(ans.value, out)) return fail<ImageResult>(e);
    if (out.data.empty()) return fail<ImageResult>(Error::of("网关没有返回图片"));
    return {std::move(out), {}};
}

// When the gateway's answer has no id, the client-chosen taskID fills it, so the returned task
// always has an id that can be passed to imageTask and cancelImageTask.
Result<ImageTask> Client::createImageTask(const Lifetime& life, const std::string& taskID,
                                          const GenerateRequest& req) const {
    const Creds c = creds();
    if (c.apiKey.empty()) return fail<ImageTask>(Error::of(kNoKey));
    if (Error e = checkReferences(req.refs)) return fail<ImageTask>(e);

    auto send = [&](HttpRequest http) -> Result<ImageTask> {
        auto ans = doJSON(life, http_, std::move(http));
        if (!ans.ok()) return fail<ImageTask>(ans.err);
        ImageTask t;
        if (Error e = decodeImageTask(ans.value, t)) return fail<ImageTask>(e);
        if (t.id.empty()) t.id = taskID;
        return {std::move(t), {}};
    };

    if (req.refs.empty()) {
        json body{{"client_task_id", taskID},
                  {"model", req.model},
                  {"prompt", req.prompt},
                  {"size", sizeOf(req)},
                  {"resolution", req.resolution}};
        if (req.transparent) body["transparent"] = true;
        return send(apiRequest(c, "POST", "/api/image-tasks/generations", Credential::APIKey, &body));
    }

    // Builds a fresh form with the shared fields each time it is called, because the URL attempt
    // and the file fallback each need their own form.
    auto form = [&] {
        MultipartForm f;
        f.addField("client_task_id", taskID);
        f.addField("model", req.model);
        f.addField("prompt", req.prompt);
        f.addField("size", sizeOf(req));
        f.addField("resolution", req.resolution);
        if (req.transparent) f.addField("transparent", "1");
        return f;
    };
    auto withFiles = [&]() -> Result<ImageTask> {
        MultipartForm f = form();
        if (Error e = writeReferenceFiles(f, "image[]", req.refs)) return fail<ImageTask>(e);
        return send(apiFormRequest(c, "POST", "/api/image-tasks/edits", Credential::APIKey, f));
    };

    // Earlier results go up as their signed URLs when every one of them still has a valid one.
    std::vector<std::string> urls;
    // Each reference is looked up by indexKey and its URL passed through referenceURL with the
    // current time. If any reference lacks a usable URL the list is cleared, so every reference
    // then goes up as a file and the two kinds are never mixed.
    if (!req.refURLs.empty()) {
        const auto now = std::chrono::system_clock::now();
        for (const auto& ref : req.refs) {
            auto it = req.refURLs.find(indexKey(ref));
            std::string u = it == req.refURLs.end() ? std::string() : referenceURL(it->second, c.baseURL, now);
            if (u.empty()) {
                urls.clear();
                break;
            }
            urls.push_back(std::move(u));
        }
    }
    if (urls.empty()) return withFiles();
    MultipartForm f = form();
    for (const auto& u : urls) f.addField("image_url[]", u);
    auto first = send(apiFormRequest(c, "POST", "/api/image-tasks/edits", Credential::APIKey, f));
    // Only a 400 API error on the URL attempt triggers one resend with the files. Any other error,
    // or a success, is returned as is.
    if (!first.ok() && first.err.isApi() && first.err.status() == 400) return withFiles();
    return first;
}

// Queries the list endpoint with the single escaped id and returns the first item. Null items
// decode as empty tasks, and an empty or missing list is an error naming the id.
Result<ImageTask> Client::imageTask(const Lifetime& life, const std::string& taskID) const {
    auto ans = doJSON(life, http_,
                      apiRequest(creds(), "GET", "/api/image-tasks?ids=" + queryEscape(taskID), Credential::APIKey));
    if (!ans.ok()) return fail<ImageTask>(ans.err);
    if (Error e = expectRecord(ans.value, "imageTaskList")) return fail<ImageTask>(e);
    std::vector<ImageTask> items;
    if (!ans.value.is_null()) {
        if (const json* list = memberCI(ans.value, "items")) {
            if (!list->is_array()) return fail<ImageTask>(memberTypeError("items", *list, "[]imageTask"));
            for (const auto& item : *list) {
                ImageTask t;
                if (Error e = decodeImageTask(item, t)) return fail<ImageTask>(e);
                items.push_back(std::move(t));
            }
        }
    }
    if (items.empty()) return fail<ImageTask>(Error::of("服务器上查不到任务 " + taskID));
    return {std::move(items.front()), {}};
}

// The http_ client is given a total time budget for this call. The answer body is discarded, so
// only an error reaches the caller.
Error Client::cancelImageTask(const Lifetime& life, const std::string& taskID, std::chrono::milliseconds budget) const {
    json body{{"ids", json::array({taskID})}};
    return doDiscard(life, http_.withTotal(budget),
                     apiRequest(creds(), "POST", "/api/image-tasks/cancel", Credential::APIKey, &body));
}

}  // namespace lumora

// Media side of the simulator: image tasks (create, poll, cancel), synchronous images, video
// jobs and their content, the storage origin with signed URLs, the relay for that origin
// only, media on the gateway's own host, and the desktop downloads.
#include <algorithm>
#include <cstdio>

#include "sim_internal.h"

namespace lumora::sim {

namespace {

// Returns the token after a case-insensitive "bearer" prefix, trimmed; a missing header or another
// scheme yields "", which matches no account. Only the first six characters are compared, so the
// space after the scheme is not required.
std::string bearerOf(const SimRequest& req) {
    std::string v = trimCopy(req.header("authorization"));
    if (lowerCopy(v.substr(0, 6)) != "bearer") return {};
    return trimCopy(v.substr(6));
}

// Appends the value of each "name=value" pair of the Cookie header, ignoring names, and returns
// the raw header. Example: "sid=abc; theme=dark" appends "abc" and "dark". The caller tries each
// value as a session token.
std::string cookieValues(const SimRequest& req, std::vector<std::string>& out) {
    std::string cookie = req.header("cookie");
    size_t i = 0;
    while (i < cookie.size()) {
        size_t j = cookie.find(';', i);
        if (j == std::string::npos) j = cookie.size();
        std::string part = trimCopy(cookie.substr(i, j - i));
        size_t eq = part.find('=');
        if (eq != std::string::npos) out.push_back(part.substr(eq + 1));
        i = j + 1;
    }
    return cookie;
}

// Unknown formats are served as PNG, matching extensionOf's fallback.
const char* contentTypeOf(const std::string& format) {
    if (format == "jpeg") return "image/jpeg";
    if (format == "webp") return "image/webp";
    if (format == "gif") return "image/gif";
    if (format == "mp4") return "video/mp4";
    return "image/png";
}

// jpeg is stored as ".jpg"; webp, mp4 and gif keep their names; anything else becomes ".png".
std::string extensionOf(const std::string& format) {
    if (format == "jpeg") return "jpg";
    if (format == "webp" || format == "mp4" || format == "gif") return format;
    return "png";
}

// Tasks in these states are left alone by settleTask and by cancel.
bool isFinal(const std::string& status) { return status == "success" || status == "error" || status == "canceled"; }

// {"status": N, "times": K} → the status while the budget lasts (K < 0: always).
int countedStatus(const json& rule) {
    // A bare integer is a status with no budget; an object supplies "status"; anything else gives
    // 0, which callers treat as "fault off".
    if (rule.is_number_integer()) return rule.get<int>();
    if (rule.is_object()) return rule.value("status", 0);
    return 0;
}
// A bare integer, or an object without "times", gives -1, an unlimited budget for takeFault.
int countedTimes(const json& rule) { return rule.is_object() ? rule.value("times", -1) : -1; }

// A string value is the failure text itself, true selects the default text, and false, other types
// or absence give "", meaning no failure.
std::string outcomeText(const json& f, const char* key, const char* dflt) {
    auto it = f.find(key);
    if (it == f.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean() && it->get<bool>()) return dflt;
    return {};
}

// Fault fail_prompt: a generation whose prompt contains the text fails (task_fail's text when
// that is a text, else the kind's own failure text).
std::string promptFailText(const json& f, const std::string& prompt, const char* dflt) {
    // Needs a non-empty fail_prompt string found inside the prompt. Example: fail_prompt "boom"
    // fails the prompt "a boom box", and a non-empty string task_fail replaces the default text.
    auto it = f.find("fail_prompt");
    if (it == f.end() || !it->is_string() || it->get<std::string>().empty()) return {};
    if (prompt.find(it->get<std::string>()) == std::string::npos) return {};
    auto text = f.find("task_fail");
    if (text != f.end() && text->is_string() && !text->get<std::string>().empty()) return text->get<std::string>();
    return dflt;
}

// Reads leading digits only: "10s" gives 10 and "120s" is capped to 60. "0s", "s" or "" give 5.
int secondsOf(const std::string& s) {
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
    }
    return v > 0 ? std::min(v, 60) : 5;
}

// Returns -1 when the resolution has no numeric price; callers turn that into a 400. Example:
// lumo-flash at "4K" gives -1.
double priceOf(const json& model, const std::string& resolution) {
    auto prices = model.value("prices", json::object());
    auto it = prices.find(resolution);
    return it != prices.end() && it->is_number() ? it->get<double>() : -1;
}

}  // namespace

// Caller holds mu. Names run on one counter, e.g. "img_000007.png" or "vid_000008.mp4". After
// storing, the oldest files are dropped in insertion order until the total is at most 1 GiB, but
// the newest is always kept, even if it alone is larger.
std::string GatewaySim::Impl::storeFile(std::shared_ptr<const std::string> bytes, const std::string& ext,
                                        const std::string& contentType, const std::string& owner) {
    char name[48];
    std::snprintf(name, sizeof name, "%s_%06lld.%s", ext == "mp4" ? "vid" : "img", static_cast<long long>(nextFile++),
                  ext.c_str());
    fileBytes += bytes->size();
    files[name] = {std::move(bytes), contentType, owner};
    fileOrder.push_back(name);
    while (fileBytes > (1u << 30) && fileOrder.size() > 1) {
        // An order entry whose file is already gone is just popped.
        auto it = files.find(fileOrder.front());
        if (it != files.end()) {
            fileBytes -= it->second.bytes->size();
            files.erase(it);
        }
        fileOrder.pop_front();
    }
    return name;
}

// Caller holds mu. The fault result_host "gateway" places the file under /media/ on the gateway
// host; otherwise it goes under /files/ on storage. The signature covers the path rather than the
// host, so a /files/ link does not verify as /media/. Example: url_ttl_seconds 60 gives exp = now
// + 60.
std::string GatewaySim::Impl::signedURL(const std::string& fileName, const json& f) {
    const bool onGateway = f.value("result_host", "storage") == "gateway";
    const std::string path = (onGateway ? "/media/" : "/files/") + fileName;
    const int64_t exp = unixNow() + f.value("url_ttl_seconds", int64_t{86400});
    // First 32 hex characters of sha256(secret|path|exp); checkSignature recomputes exactly this.
    const std::string sig = sha256Hex(signingSecret + "|" + path + "|" + std::to_string(exp)).substr(0, 32);
    return (onGateway ? gatewayURL() : storageURL()) + path + "?exp=" + std::to_string(exp) + "&sig=" + sig;
}

// Locks mu itself to read the secret, so callers must not hold mu. The exp text is hashed as
// received, so a reformatted number such as "0100" for "100" fails the comparison.
bool GatewaySim::Impl::checkSignature(const std::string& path, const std::string& exp, const std::string& sig) const {
    int64_t e = 0;
    try {
        e = std::stoll(exp);
    } catch (...) {
        return false;
    }
    // An expired or non-numeric exp is refused before any hashing.
    if (e < unixNow()) return false;
    std::string want;
    {
        std::lock_guard lock(mu);
        want = sha256Hex(signingSecret + "|" + path + "|" + exp).substr(0, 32);
    }
    return !sig.empty() && sig == want;
}

// Caller holds mu. "data" holds one URL after a rendered success. The no-url outcome gives
// [{"url": ""}] and the empty outcome gives [], while the status still reads "success". "phase" is
// "generating" while running and equals the status otherwise.
json GatewaySim::Impl::taskJSON(const ImageTask& t) const {
    json data = json::array();
    if (t.status == "success" && !t.url.empty()) data.push_back(json{{"url", t.url}});
    if (t.status == "success" && t.url.empty() && t.failText == "no-url") data.push_back(json{{"url", ""}});
    return json{{"id", t.id},         {"client_task_id", t.clientId},
                {"status", t.status}, {"phase", t.status == "running" ? "generating" : t.status},
                {"error", t.error},   {"data", data},
                {"model", t.model},   {"created_at", t.createdUnix}};
}

// Caller holds mu. While queued or in progress, progress is the elapsed share of the planned wait,
// floored and capped at 99. Example: 4 s planned and 1 s elapsed gives 25; after readyAt it stays
// at 99 until completion. Completed reads 100, failed reads 0.
json GatewaySim::Impl::videoJSON(const VideoJob& v) const {
    const auto now = std::chrono::steady_clock::now();
    double progress = 100;
    if (v.status == "queued" || v.status == "in_progress") {
        auto total = std::chrono::duration<double>(v.readyAt - v.createdAt).count();
        auto done = std::chrono::duration<double>(now - v.createdAt).count();
        progress = total > 0 ? std::min(99.0, std::floor(done / total * 100)) : 0;
    }
    json error = nullptr;
    if (v.errorMessage) error = json{{"message", *v.errorMessage}, {"code", "generation_failed"}};
    return json{{"id", v.id},         {"object", "video"},
                {"status", v.status}, {"progress", v.status == "failed" ? 0.0 : progress},
                {"url", v.url},       {"error", error},
                {"model", v.model},   {"seconds", v.seconds},
                {"size", v.size},     {"created_at", v.createdUnix}};
}

// Settles lazily, driven by polls and by task_settled_on_create. The decision is made under mu,
// the render runs without it, and the result is stored under mu again. The rendering flag keeps a
// second poll from rendering the same task and keeps cancel off a task mid-render.
void GatewaySim::Impl::settleTask(const std::shared_ptr<ImageTask>& t) {
    std::string prompt, format;
    int w = 1024, h = 1024;
    bool transparent = false;
    {
        std::lock_guard lock(mu);
        if (isFinal(t->status) || t->rendering || t->neverSettles) {
            // A never-settling task reads "running" until a cancel clears the flag.
            if (t->neverSettles && !isFinal(t->status)) t->status = "running";
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < t->readyAt) {
            // Queued for the first third of the wait, running after it. With task_ms 3000, a poll
            // at 500 ms reads queued and one at 1500 ms reads running.
            t->status = now - t->createdAt > (t->readyAt - t->createdAt) / 3 ? "running" : "queued";
            return;
        }
        auto owner = accounts.find(t->owner);
        if (t->fails) {
            // The charge is refunded for both outcomes; a canceled task carries no error text.
            t->status = t->failText == "canceled" ? "canceled" : "error";
            t->error = t->failText == "canceled" ? "" : t->failText;
            if (owner != accounts.end()) refund(owner->second, t->charged, "生成失败退款");
            return;
        }
        // These outcomes succeed without rendering or storing anything, and nothing is written to
        // the account's genLogs.
        if (t->failText == "empty" || t->failText == "no-url") {
            t->status = "success";
            return;
        }
        t->rendering = true;
        t->status = "running";
        prompt = t->prompt;
        // Transparency forces PNG whatever the model's format.
        format = t->transparent ? "png" : t->format;
        transparent = t->transparent;
        if (!parseSize(t->size, w, h)) w = h = 1024;
    }
    std::shared_ptr<const std::string> bytes;
    try {
        bytes = renderImage(prompt, w, h, format, transparent);
    } catch (const std::exception&) {
        std::lock_guard lock(mu);
        // A task from before a reset touches nothing, not even the accounts map of the new state.
        if (t->epoch != epoch) return;
        t->rendering = false;
        t->status = "error";
        t->error = "模拟网关出图失败";
        auto owner = accounts.find(t->owner);
        if (owner != accounts.end()) refund(owner->second, t->charged, "生成失败退款");
        return;
    }
    std::lock_guard lock(mu);
    if (t->epoch != epoch) return;  // the state was reset while it rendered
    // Faults are read at settle time, so result_host and url_ttl_seconds as they stand now shape
    // the URL, not as they stood at creation.
    const json f = faults;
    std::string name = storeFile(bytes, extensionOf(format), contentTypeOf(format), t->owner);
    t->url = signedURL(name, f);
    t->status = "success";
    t->rendering = false;
    auto owner = accounts.find(t->owner);
    if (owner != accounts.end())
        owner->second.genLogs.push_back(json{{"id", t->id},
                                             {"model", t->model},
                                             {"prompt", t->prompt},
                                             {"status", "success"},
                                             {"created_at", t->createdUnix},
                                             {"file_url", t->url}});
}

// Runs on a spawned worker. The job stays "queued" until readyAt, and the sleep returns early when
// the simulator stops or the state is reset, in which case nothing is written.
void GatewaySim::Impl::runVideo(std::shared_ptr<VideoJob> job) {
    auto wait = job->readyAt - std::chrono::steady_clock::now();
    if (wait.count() > 0 && !sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait), job->epoch)) return;
    std::string prompt, size;
    bool withAudio = false;
    int seconds = 5;
    {
        std::lock_guard lock(mu);
        if (job->epoch != epoch) return;
        // The failure was decided at creation; it is applied only now, with the refund.
        if (job->fails) {
            job->status = "failed";
            job->errorMessage = job->failText;
            auto owner = accounts.find(job->owner);
            if (owner != accounts.end()) refund(owner->second, job->charged, "视频生成失败退款");
            return;
        }
        job->status = "in_progress";
        prompt = job->prompt;
        size = job->size;
        seconds = secondsOf(job->seconds);
        // video_audio is read when rendering starts, not when the job was created.
        withAudio = faults.value("video_audio", false);
    }
    int w = 1280, h = 720;
    if (!parseSize(size, w, h)) w = 1280, h = 720;
    // Rendered without mu, with each side capped at 4096. A null result means no MP4 could be
    // made.
    auto bytes = renderVideo(prompt, std::min(w, 4096), std::min(h, 4096), seconds, withAudio);
    std::lock_guard lock(mu);
    if (job->epoch != epoch) return;  // the state was reset while it rendered
    if (!bytes) {
        job->status = "failed";
        job->errorMessage = "模拟网关没有可用的 ffmpeg，做不了视频";
        auto owner = accounts.find(job->owner);
        if (owner != accounts.end()) refund(owner->second, job->charged, "视频生成失败退款");
        return;
    }
    job->fileName = storeFile(bytes, "mp4", "video/mp4", job->owner);
    // video_url_empty leaves the URL blank, but fileName is still set, so GET /content can serve
    // the file.
    job->url = job->noURL ? "" : signedURL(job->fileName, faults);
    job->status = "completed";
}

// The storage origin, reachable only under /files/. The storage fault is tried before the
// signature, so with "rate" 0.5 about half of all requests get its status. Because of the
// short-circuit, takeFault spends the "times" budget only on requests the rate picked.
SimResponse GatewaySim::Impl::storageRoute(SimRequest& req, const json& f) {
    if (req.path.rfind("/files/", 0) != 0) return SimResponse::html(404, "not found");
    const json rule = f.value("storage", json());
    if (int status = countedStatus(rule)) {
        bool apply;
        {
            std::lock_guard lock(mu);
            // "rate": the share of requests that get the status (all of them by default).
            const double rate = rule.is_object() ? rule.value("rate", 1.0) : 1.0;
            apply = (rate >= 1 || std::uniform_real_distribution<double>(0, 1)(rng) < rate) &&
                    takeFault("storage", countedTimes(rule));
        }
        if (apply) {
            SimResponse r = SimResponse::html(status, "<Error><Code>Simulated</Code></Error>");
            r.contentType = "application/xml";
            return r;
        }
    }
    // Checked without mu held, since checkSignature takes mu itself.
    if (!checkSignature(req.path, req.param("exp"), req.param("sig"))) {
        SimResponse r = SimResponse::html(403, "<Error><Code>AccessDenied</Code></Error>");
        r.contentType = "application/xml";
        return r;
    }
    std::lock_guard lock(mu);
    // Seven characters strip "/files/", leaving the stored name.
    auto it = files.find(req.path.substr(7));
    if (it == files.end()) return SimResponse::html(404, "<Error><Code>NoSuchKey</Code></Error>");
    return SimResponse::bytes(it->second.bytes, it->second.contentType);
}

// Falls back to the built-in bytes when the named file cannot be read.
std::shared_ptr<const std::string> GatewaySim::Impl::servedFFmpeg(const json& f) const {
    // The fault names a file served from then on (an "MZ" build, an ELF that cannot run here,
    // one above a test's size cap); the manifest follows it.
    if (auto it = f.find("ffmpeg_file"); it != f.end() && it->is_string())
        if (auto bytes = readWhole(it->get<std::string>())) return bytes;
    return ffmpegBytes;
}

std::shared_ptr<const std::string> GatewaySim::Impl::servedUpdate(const json& f) const {
    // As ffmpeg_file: the named file is published as the update, and the manifest follows it.
    if (auto it = f.find("update_file"); it != f.end() && it->is_string())
        if (auto bytes = readWhole(it->get<std::string>())) return bytes;
    return updateBytes;
}

// Returns nullopt for paths it does not own, so other route groups can take them. Desktop
// downloads need no credentials; everything else needs an API key or, for media reads, a session
// cookie.
std::optional<SimResponse> GatewaySim::Impl::mediaRoutes(SimRequest& req, const json& f) {
    const std::string& p = req.path;
    const std::string& m = req.method;

    // Desktop downloads: no credentials.
    if (p.rfind("/assets/desktop/", 0) == 0) {
        if (p == "/assets/desktop/latest.json" || p == "/assets/desktop/ffmpeg.json") {
            const bool update = p == "/assets/desktop/latest.json";
            json rule = f.value(update ? "update_manifest" : "ffmpeg_manifest", json::object());
            if (int status = rule.value("status", 0)) return SimResponse::detail(status, "not published");
            json manifest;
            if (update) {
                manifest = {{"version", opts.updateVersion},
                            {"url", "/assets/desktop/lumora-" + opts.updateVersion},
                            {"sha256", sha256Hex(*servedUpdate(f))},
                            {"notes", "模拟网关发布的版本 " + opts.updateVersion}};
            } else {
                auto served = servedFFmpeg(f);
                manifest = {{"sha256", sha256Hex(*served)}, {"size", served->size()}};
            }
            // Every rule field except status and bom overwrites or adds to the manifest. Example:
            // {"sha256": "x"} replaces the computed hash with "x".
            for (auto it = rule.begin(); it != rule.end(); ++it)
                if (it.key() != "status" && it.key() != "bom") manifest[it.key()] = it.value();
            SimResponse r = SimResponse::of(200, manifest);
            // Prepends a UTF-8 byte order mark to the JSON text.
            if (rule.value("bom", false)) r.body = "\xEF\xBB\xBF" + r.body;
            return r;
        }
        if (p == "/assets/desktop/ffmpeg.exe") {
            if (int status = f.value("ffmpeg_status", 0)) return SimResponse::detail(status, "unavailable");
            return SimResponse::bytes(servedFFmpeg(f), "application/octet-stream");
        }
        if (p.rfind("/assets/desktop/lumora-", 0) == 0) {
            if (int status = f.value("update_status", 0)) return SimResponse::detail(status, "unavailable");
            return SimResponse::bytes(servedUpdate(f), "application/octet-stream");
        }
        return SimResponse::detail(404, "Not Found");
    }

    const bool tasks_ = p.rfind("/api/image-tasks", 0) == 0;
    const bool v1 = p.rfind("/v1/", 0) == 0;
    if (!tasks_ && !v1 && p.rfind("/media/", 0) != 0) return std::nullopt;

    if (tasks_) {
        // Answered before any credential check, so the client sees 404 or 405 even without a key.
        if (int status = f.value("task_endpoints", 0))
            return SimResponse::detail(status, status == 405 ? "Method Not Allowed" : "Not Found");
    }

    // Credentials: the API key, or for media reads also the session cookie.
    std::string owner;
    {
        std::lock_guard lock(mu);
        // The API key is tried first. The cookie is allowed only for /media/ and for GET paths
        // containing "/content". Every cookie value is tried, and the last one that is a session
        // token wins.
        if (Account* a = accountByKey(bearerOf(req))) owner = a->id;
        const bool cookieOK =
            p.rfind("/media/", 0) == 0 || (m == "GET" && p.size() > 8 && p.find("/content") != std::string::npos);
        if (owner.empty() && cookieOK) {
            std::vector<std::string> values;
            cookieValues(req, values);
            for (const auto& v : values)
                if (Account* a = accountByToken(v)) owner = a->id;
        }
    }
    // Task endpoints answer in {"detail"} form; /v1/ and /media/ answer in {"error": {...}} form.
    if (owner.empty())
        return tasks_ ? SimResponse::detail(401, "API Key 无效") : SimResponse::apiError(401, "API Key 无效");

    // Media on the gateway's own host.
    if (p.rfind("/media/", 0) == 0) {
        const json rule = f.value("media", json());
        if (int status = countedStatus(rule)) {
            bool apply;
            {
                std::lock_guard lock(mu);
                // The media fault has no rate; each request spends from the budget while the
                // status is set.
                apply = takeFault("media", countedTimes(rule));
            }
            if (apply) return SimResponse::detail(status, "media unavailable");
        }
        if (!checkSignature(p, req.param("exp"), req.param("sig"))) return SimResponse::detail(403, "签名无效或已过期");
        std::lock_guard lock(mu);
        // Seven characters strip "/media/".
        auto it = files.find(p.substr(7));
        if (it == files.end()) return SimResponse::detail(404, "文件不存在");
        return SimResponse::bytes(it->second.bytes, it->second.contentType);
    }

    // The relay: only for this simulator's storage origin.
    if (p == "/v1/image-relay" && m == "GET") {
        if (int status = f.value("relay_status", 0)) return SimResponse::apiError(status, "中转失败");
        const std::string u = req.param("u");
        const std::string prefix = storageURL() + "/files/";
        // Only URLs starting with this simulator's storage origin plus "/files/" are relayed.
        if (u.rfind(prefix, 0) != 0) return SimResponse::apiError(403, "只能中转本网关存储上的文件");
        std::string rest = u.substr(storageURL().size());
        std::string path = rest.substr(0, rest.find('?'));
        std::string query = rest.find('?') == std::string::npos ? "" : rest.substr(rest.find('?') + 1);
        // Returns the first value of a query key, or "" when absent. Example: for
        // "exp=100&sig=ab", qp("sig") gives "ab".
        auto qp = [&](const std::string& name) {
            size_t i = 0;
            while (i <= query.size()) {
                size_t j = query.find('&', i);
                if (j == std::string::npos) j = query.size();
                std::string kv = query.substr(i, j - i);
                if (kv.rfind(name + "=", 0) == 0) return kv.substr(name.size() + 1);
                i = j + 1;
            }
            return std::string();
        };
        // The path is checked for ".." before the signature is verified against it.
        if (path.find("..") != std::string::npos || !checkSignature(path, qp("exp"), qp("sig")))
            return SimResponse::apiError(403, "存储签名无效或已过期");
        std::lock_guard lock(mu);
        auto it = files.find(path.substr(7));
        if (it == files.end()) return SimResponse::apiError(404, "文件不存在");
        return SimResponse::bytes(it->second.bytes, it->second.contentType);
    }

    // Image tasks.
    if ((p == "/api/image-tasks/generations" || p == "/api/image-tasks/edits" || p == "/v1/images/generations" ||
         p == "/v1/images/edits") &&
        m == "POST") {
        const bool sync = v1;
        // The /v1/ paths answer synchronously in {"error"} form; the task paths create a task and
        // answer in {"detail"} form.
        const bool edits = p.size() >= 6 && p.compare(p.size() - 6, 6, "/edits") == 0;
        auto bad = [sync](int status, const std::string& msg) {
            return sync ? SimResponse::apiError(status, msg) : SimResponse::detail(status, msg);
        };
        const std::string clientId = trimCopy(req.field("client_task_id"));
        std::string modelKey = trimCopy(req.field("model"));
        if (modelKey.empty()) modelKey = defaultModelKey("image");
        const std::string prompt = req.field("prompt");
        std::string size = trimCopy(req.field("size"));
        const std::string resolution = trimCopy(req.field("resolution"));
        bool transparent = false;
        if (req.isForm) {
            // Form bodies use transparent=1 or background=transparent; JSON bodies use transparent
            // true or background "transparent".
            transparent = req.formValue("transparent") == "1" || req.formValue("background") == "transparent";
        } else if (req.jsonBody.is_object()) {
            transparent = req.jsonBody.value("transparent", false) == true ||
                          (req.jsonBody.contains("background") && req.jsonBody["background"] == "transparent");
        }
        // Checks run in this order: client id (tasks only), prompt, model, references, URLs,
        // uploads, size, price. The first failing check decides the error.
        if (!sync && clientId.empty()) return bad(400, "缺少 client_task_id");
        if (trimCopy(prompt).empty()) return bad(400, "提示词不能为空");
        auto model = modelFor(modelKey, "image");
        if (!model) return bad(400, "模型不存在或已停用：" + modelKey);
        // References come only from form parts, so a JSON body carries none, and an edits request
        // sent as JSON is refused.
        const auto urls = req.formValues("image_url[]");
        const auto uploads = req.formFiles("image[]");
        const size_t refs = urls.size() + uploads.size();
        if (edits && refs == 0) return bad(400, "缺少参考图");
        if (refs > 0 && !model->value("image_to_image", false)) return bad(400, "这个模型不支持参考图");
        if (static_cast<int>(refs) > model->value("max_reference_images", 0))
            return bad(400, "这个模型最多 " + std::to_string(model->value("max_reference_images", 0)) + " 张参考图");
        if (!urls.empty()) {
            if (f.value("url_edit_400", false)) return bad(400, "参考图地址不可用，请直接上传文件");
            for (const auto& u : urls) {
                // A URL on neither host gives an empty path, which counts as unknown and fails the
                // check.
                std::string rest = u.rfind(storageURL(), 0) == 0   ? u.substr(storageURL().size())
                                   : u.rfind(gatewayURL(), 0) == 0 ? u.substr(gatewayURL().size())
                                                                   : std::string();
                std::string path = rest.substr(0, rest.find('?'));
                std::string query = rest.find('?') == std::string::npos ? "" : rest.substr(rest.find('?') + 1);
                std::string exp, sig;
                for (size_t i = 0; i <= query.size();) {
                    size_t j = query.find('&', i);
                    if (j == std::string::npos) j = query.size();
                    std::string kv = query.substr(i, j - i);
                    if (kv.rfind("exp=", 0) == 0) exp = kv.substr(4);
                    if (kv.rfind("sig=", 0) == 0) sig = kv.substr(4);
                    i = j + 1;
                }
                bool known;
                {
                    std::lock_guard lock(mu);
                    // The URL must name a file still stored (not evicted) as well as carry a valid
                    // signature.
                    known = path.size() > 7 && files.count(path.substr(7)) > 0;
                }
                if (!known || !checkSignature(path, exp, sig)) return bad(400, "参考图地址无效或已过期");
            }
        }
        for (const FormPart* up : uploads)
            if (sniffImage(up->content).empty()) return bad(400, "参考图不是支持的图片格式");
        int w = 1024, h = 1024;
        if (size.empty()) size = "1024x1024";
        if (!parseSize(size, w, h)) return bad(400, "尺寸格式不对：" + size);
        // Defaults to 1K. Example: lumo-image-2 at "2K" costs 8 credits, and nano-banana-2 at "1K"
        // costs 8 through the adobe record.
        const double price = priceOf(*model, resolution.empty() ? "1K" : resolution);
        if (price < 0) return bad(400, "这个模型没有 " + resolution + " 分辨率");
        const std::string title = "图片生成 · " + modelKey + " · " + (resolution.empty() ? "1K" : resolution);
        const std::string format = outputFormat(modelKey);

        if (sync) {
            {
                std::lock_guard lock(mu);
                Account& a = accounts[owner];
                if (!charge(a, price, title, f)) return SimResponse::apiError(402, "积分不足");
            }
            // The task_ms fault overrides the configured delay. A stop during the sleep returns
            // 503 with the charge kept.
            int ms = f.value("task_ms", opts.taskMs);
            if (!sleepFor(std::chrono::milliseconds(ms))) return bad(503, "网关正在关闭");
            std::string failText = outcomeText(f, "task_fail", "上游生成失败，积分已退回");
            if (failText.empty()) failText = promptFailText(f, prompt, "上游生成失败，积分已退回");
            if (!failText.empty()) {
                std::lock_guard lock(mu);
                refund(accounts[owner], price, "生成失败退款");
                return SimResponse::apiError(500, failText);
            }
            // Answers success with no images and keeps the charge.
            if (f.value("sync_empty_data", false))
                return SimResponse::of(200, json{{"created", unixNow()}, {"data", json::array()}});
            const std::string fmt = transparent ? "png" : format;
            std::shared_ptr<const std::string> bytes;
            try {
                bytes = renderImage(prompt, w, h, fmt, transparent);
            } catch (const std::exception&) {
                std::lock_guard lock(mu);
                refund(accounts[owner], price, "生成失败退款");
                return SimResponse::apiError(500, "模拟网关出图失败");
            }
            std::lock_guard lock(mu);
            std::string name = storeFile(bytes, extensionOf(fmt), contentTypeOf(fmt), owner);
            std::string url = signedURL(name, f);
            accounts[owner].genLogs.push_back(json{{"id", name},
                                                   {"model", modelKey},
                                                   {"prompt", prompt},
                                                   {"status", "success"},
                                                   {"created_at", unixNow()},
                                                   {"file_url", url}});
            return SimResponse::of(200, json{{"created", unixNow()},
                                             {"data", json::array({json{{"url", url}, {"revised_prompt", prompt}}})}});
        }

        std::shared_ptr<ImageTask> t;
        {
            std::lock_guard lock(mu);
            // client_task_id makes creation idempotent per owner: resending it returns the
            // existing task without charging again. Both the client id and the gateway id map to
            // the same task.
            auto existing = tasks.find(clientId);
            if (existing != tasks.end() && existing->second->owner == owner) {
                t = existing->second;
            } else {
                Account& a = accounts[owner];
                if (!charge(a, price, title, f)) return SimResponse::detail(402, "积分不足");
                t = std::make_shared<ImageTask>();
                char id[32];
                std::snprintf(id, sizeof id, "itask_%06lld", static_cast<long long>(nextTask++));
                t->id = id;
                t->clientId = clientId;
                t->owner = owner;
                t->model = modelKey;
                t->prompt = prompt;
                t->size = std::to_string(w) + "x" + std::to_string(h);
                t->resolution = resolution;
                t->format = format;
                t->transparent = transparent;
                t->charged = price;
                t->createdAt = std::chrono::steady_clock::now();
                t->readyAt = t->createdAt + std::chrono::milliseconds(f.value("task_ms", opts.taskMs));
                t->createdUnix = unixNow();
                t->epoch = epoch;
                t->neverSettles = f.value("task_never_settles", false);
                // task_outcome is applied first. A task_fail or fail_prompt text then overrides
                // it, e.g. success_empty with task_fail true ends in error. Outcome "error"
                // without task_error fails with empty text.
                std::string outcome = f.value("task_outcome", "");
                if (outcome == "canceled") {
                    t->fails = true;
                    t->failText = "canceled";
                } else if (outcome == "error") {
                    t->fails = true;
                    t->failText = f.value("task_error", "");
                } else if (outcome == "success_empty") {
                    t->failText = "empty";
                } else if (outcome == "success_no_url") {
                    t->failText = "no-url";
                }
                std::string failText = outcomeText(f, "task_fail", "上游生成失败，积分已退回");
                if (failText.empty()) failText = promptFailText(f, prompt, "上游生成失败，积分已退回");
                if (!failText.empty()) {
                    t->fails = true;
                    t->failText = failText;
                }
                if (f.value("task_settled_on_create", false)) t->readyAt = t->createdAt;
                tasks[t->clientId] = t;
                tasks[t->id] = t;
            }
        }
        // Settled outside the lock, since settleTask takes mu itself; with readyAt already reached
        // it renders inside this request.
        if (f.value("task_settled_on_create", false)) settleTask(t);
        std::lock_guard lock(mu);
        json out = taskJSON(*t);
        if (f.value("task_create_without_id", false)) out.erase("id");
        return SimResponse::of(200, out);
    }
    if (p == "/api/image-tasks" && m == "GET") {
        std::vector<std::string> ids;
        std::string all = req.param("ids");
        // Splits ids on commas, trims them and skips empty entries. Example: "a, ,b" queries "a"
        // and "b".
        for (size_t i = 0; i <= all.size();) {
            size_t j = all.find(',', i);
            if (j == std::string::npos) j = all.size();
            std::string id = trimCopy(all.substr(i, j - i));
            if (!id.empty()) ids.push_back(id);
            i = j + 1;
        }
        json items = json::array(), missing = json::array();
        for (const auto& id : ids) {
            std::shared_ptr<ImageTask> t;
            {
                std::lock_guard lock(mu);
                auto it = tasks.find(id);
                // poll_empty_items reports every id as missing; tasks of other owners are also
                // reported missing.
                if (it != tasks.end() && it->second->owner == owner && !f.value("poll_empty_items", false))
                    t = it->second;
            }
            if (!t) {
                missing.push_back(id);
                continue;
            }
            // Each poll may finish a due task, rendering it within this request before its JSON is
            // taken.
            settleTask(t);
            std::lock_guard lock(mu);
            items.push_back(taskJSON(*t));
        }
        return SimResponse::of(200, json{{"items", items}, {"missing_ids", missing}});
    }
    if (p == "/api/image-tasks/cancel" && m == "POST") {
        json canceled = json::array(), missing = json::array();
        std::lock_guard lock(mu);
        // Only string ids in a JSON "ids" array count; a body without one returns two empty lists
        // with 200.
        if (req.jsonBody.is_object() && req.jsonBody.contains("ids") && req.jsonBody["ids"].is_array()) {
            for (const auto& v : req.jsonBody["ids"]) {
                if (!v.is_string()) continue;
                auto it = tasks.find(v.get<std::string>());
                if (it == tasks.end() || it->second->owner != owner) {
                    missing.push_back(v);
                    continue;
                }
                auto& t = *it->second;
                // Final or rendering tasks are left unchanged but still listed under "canceled".
                // Clearing neverSettles lets the cancel stand.
                if (!isFinal(t.status) && !t.rendering) {
                    t.status = "canceled";
                    t.neverSettles = false;
                    refund(accounts[owner], t.charged, "任务取消退款");
                }
                canceled.push_back(v);
            }
        }
        return SimResponse::of(200, json{{"canceled", canceled}, {"missing_ids", missing}});
    }

    // Videos.
    if (p == "/v1/videos" && m == "POST") {
        std::string modelKey = trimCopy(req.field("model"));
        if (modelKey.empty()) modelKey = defaultModelKey("video");
        const std::string prompt = req.field("prompt");
        std::string seconds = trimCopy(req.field("seconds"));
        std::string size = trimCopy(req.field("size"));
        auto model = modelFor(modelKey, "video");
        if (!model) return SimResponse::apiError(400, "模型不存在或已停用：" + modelKey);
        if (trimCopy(prompt).empty()) return SimResponse::apiError(400, "提示词不能为空");
        const auto refs = req.formFiles("input_reference[]");
        // requiresReference reads the presets, so only lumo-video-firstframe demands a first frame
        // here.
        if (refs.empty() && requiresReference(modelKey))
            return SimResponse::apiError(400, "这个模型需要一张首帧参考图");
        if (static_cast<int>(refs.size()) > model->value("max_reference_images", 0))
            return SimResponse::apiError(400, "参考图太多");
        for (const FormPart* up : refs)
            if (sniffImage(up->content).empty()) return SimResponse::apiError(400, "参考图不是支持的图片格式");
        const auto durations = model->value("durations", json::array());
        // Without seconds, the model's first duration is used, e.g. "5s" for lumo-video-1. When
        // the model lists durations, other values are refused.
        if (seconds.empty() && !durations.empty()) seconds = durations[0].get<std::string>();
        if (!durations.empty() && std::find(durations.begin(), durations.end(), json(seconds)) == durations.end())
            return SimResponse::apiError(400, "不支持的时长：" + seconds);
        int w = 1280, h = 720;
        if (size.empty()) size = "1280x720";
        if (!parseSize(size, w, h)) return SimResponse::apiError(400, "尺寸格式不对：" + size);
        // The shorter side decides: 1920x1080 gives "1080p", while 1280x720 and 640x480 both give
        // "720p".
        const std::string res = std::min(w, h) >= 1080 ? "1080p" : "720p";
        double price = priceOf(*model, res);
        if (price < 0) return SimResponse::apiError(400, "这个模型没有 " + res + " 分辨率");
        auto dp = model->value("duration_prices", json::object());
        // Example: lumo-video-default at 1920x1080 for "10s" costs 40 + 45 = 85.
        if (dp.contains(seconds) && dp[seconds].is_number()) price += dp[seconds].get<double>();

        auto job = std::make_shared<VideoJob>();
        {
            std::lock_guard lock(mu);
            if (!charge(accounts[owner], price, "视频生成 · " + modelKey + " · " + res + " · " + seconds, f))
                return SimResponse::apiError(402, "积分不足");
            char id[32];
            std::snprintf(id, sizeof id, "video_%06lld", static_cast<long long>(nextVideo++));
            job->id = id;
            job->owner = owner;
            job->model = modelKey;
            job->prompt = prompt;
            job->seconds = seconds;
            job->size = std::to_string(w) + "x" + std::to_string(h);
            job->charged = price;
            job->createdAt = std::chrono::steady_clock::now();
            job->readyAt = job->createdAt + std::chrono::milliseconds(f.value("video_ms", opts.videoMs));
            job->createdUnix = unixNow();
            job->epoch = epoch;
            job->failText = outcomeText(f, "video_fail", "视频生成失败：上游超时");
            if (job->failText.empty()) job->failText = promptFailText(f, prompt, "视频生成失败：上游超时");
            job->fails = !job->failText.empty();
            job->noURL = f.value("video_url_empty", false);
            videos[job->id] = job;
        }
        // With video_never_settles no worker starts; the job stays queued while its progress
        // climbs to 99.
        if (!f.value("video_never_settles", false)) spawn([this, job] { runVideo(job); });
        std::lock_guard lock(mu);
        return SimResponse::of(200, videoJSON(*job));
    }
    if (p.rfind("/v1/videos/", 0) == 0 && m == "GET") {
        std::string rest = p.substr(11);
        // A trailing "/content" asks for the MP4 bytes instead of the job JSON.
        const bool content = rest.size() > 8 && rest.compare(rest.size() - 8, 8, "/content") == 0;
        if (content) rest = rest.substr(0, rest.size() - 8);
        std::lock_guard lock(mu);
        auto it = videos.find(rest);
        if (it == videos.end() || it->second->owner != owner) return SimResponse::apiError(404, "视频任务不存在");
        const VideoJob& v = *it->second;
        if (!content) return SimResponse::of(200, videoJSON(v));
        if (v.status != "completed") return SimResponse::apiError(404, "视频还没有生成好");
        auto file = files.find(v.fileName);
        // The job can be completed while its file was already evicted by storeFile's size cap.
        if (file == files.end()) return SimResponse::apiError(404, "视频文件已过期");
        return SimResponse::bytes(file->second.bytes, "video/mp4");
    }
    return SimResponse::apiError(404, "Not Found");
}

}  // namespace lumora::sim

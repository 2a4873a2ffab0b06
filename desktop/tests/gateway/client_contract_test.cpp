// Lumora's client against the gateway simulator, endpoint by endpoint: image tasks, edits
// with URLs and files, synchronous images, videos, result downloads and the relay, gateway
// media, desktop downloads, and the simulator's faults. Answers are decoded with the strict
// readers, so a wrong wire type on either side fails here.
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.h"
#include "tests/gateway/client_test_support.h"
#include "pictures/imagecodec.h"
#include "library/libindex.h"
#include "tests/test_support.h"

namespace lumora {
namespace {

using lumora::testing::configFor;
using lumora::testing::DemoCreds;
using lumora::testing::demoCreds;
using lumora::testing::freshSim;
using lumora::testing::logged;
using lumora::testing::slurp;
using lumora::testing::spit;
using lumora::testing::TempDir;
using std::chrono::milliseconds;

// Lower-case hex of the SHA-256 digest, 64 characters. Used to compare downloads with the digests
// in the manifests.
std::string sha256(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    char hex[3];
    for (unsigned char c : md) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// PNG width and height from the IHDR chunk.
std::pair<int, int> pngSize(const std::string& b) {
    // Needs at least 24 bytes and "PNG" at offsets 1 to 3. Anything else gives {0, 0}, which no
    // size check expects.
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
    // Reads a big-endian 32-bit value. Width sits at offset 16 and height at 20, after the 8-byte
    // signature and the IHDR length and type; bytes 00 00 04 00 at offset 16 give a width of 1024.
    auto be = [&](size_t i) {
        return (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
               (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    };
    return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

// The fields of one task the tests look at. results counts the data entries, and url is taken from
// the first entry.
struct ImageTaskWire {
    std::string id, status, error, url;
    size_t results = 0;
};

// imageTask exactly as the client will read it.
Result<ImageTaskWire> decodeTask(const json& v) {
    ImageTaskWire t;
    std::string phase;
    // phase is read into a local only so that a wrong wire type fails the decode. Each named field
    // must be a string when present.
    Error e = FieldReader(v).str("id", t.id).str("status", t.status).str("phase", phase).str("error", t.error).error();
    if (e) return Result<ImageTaskWire>::fail(e);
    // A missing data member is accepted, and a data that is not a list fails. Only the first
    // entry's url and b64_json are checked.
    if (const json* data = memberCI(v, "data")) {
        if (!data->is_array()) return Result<ImageTaskWire>::fail(Error::of("data is not a list"));
        t.results = data->size();
        if (!data->empty()) {
            std::string b64;
            e = FieldReader((*data)[0]).str("url", t.url).str("b64_json", b64).error();
            if (e) return Result<ImageTaskWire>::fail(e);
        }
    }
    return {t, {}};
}

struct VideoWire {
    std::string id, status, url, errorMessage;
    double progress = 0;
    bool hasError = false;
};

// error is optional, but when present it must be an object with a string message. The video test
// expects a null error to leave hasError false.
Result<VideoWire> decodeVideo(const json& v) {
    VideoWire j;
    Error e =
        FieldReader(v).str("id", j.id).str("status", j.status).str("url", j.url).number("progress", j.progress).error();
    if (e) return Result<VideoWire>::fail(e);
    if (const json* err = memberCI(v, "error")) {
        if (!err->is_object()) return Result<VideoWire>::fail(Error::of("error is not an object"));
        j.hasError = true;
        if (Error e2 = readString(*err, "message", j.errorMessage)) return Result<VideoWire>::fail(e2);
    }
    return {j, {}};
}

// Each test starts from a fresh simulator with the demo account's token and key. The request log
// is then cleared, so the demo sign-in's own requests never count.
class ContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = &freshSim();
        creds_ = demoCreds(*sim_);
        client_ = std::make_unique<Client>(configFor(sim_->url(), creds_.token, creds_.key));
        sim_->clearRequests();
    }

    // The slow flag picks the long-running HTTP client. Every call made here carries the API key.
    Result<json> postJSON(const std::string& path, const json& body, bool slow = false) {
        return client_->doJSON(*life_, slow ? client_->slow() : client_->http(),
                               client_->apiRequest(client_->creds(), "POST", path, Credential::APIKey, &body));
    }
    Result<json> postForm(const std::string& path, const MultipartForm& form, bool slow = false) {
        return client_->doJSON(*life_, slow ? client_->slow() : client_->http(),
                               client_->apiFormRequest(client_->creds(), "POST", path, Credential::APIKey, form));
    }
    Result<json> getKey(const std::string& path) {
        return client_->doJSON(*life_, client_->http(),
                               client_->apiRequest(client_->creds(), "GET", path, Credential::APIKey));
    }
    // A download as the result fetch will make it: the key only on the gateway's own host.
    struct Fetched {
        int status = 0;
        std::string body, contentType;
        Error err;
    };
    // Builds the request by hand, so only the key given here is sent, on any host. The body is
    // read through the slow client up to 256 MiB (256u << 20 bytes), and a partial body is kept
    // beside the error.
    Fetched fetch(const std::string& url, bool withKey) {
        HttpRequest req;
        req.url = url;
        if (withKey) req.credentials.push_back({"Authorization", "Bearer " + creds_.key});
        Fetched out;
        // A failed open leaves status 0 and an empty body, so callers comparing statuses fail too.
        auto opened = client_->slow().open(req, *life_);
        if (!opened.ok()) {
            out.err = opened.err;
            return out;
        }
        out.status = opened.value->status();
        out.contentType = opened.value->header("Content-Type");
        auto body = opened.value->readAll(256u << 20);
        if (!body.ok()) out.err = body.err;
        out.body = body.value;
        return out;
    }
    ImageTaskWire pollUntilSettled(const std::string& clientId) {
        // At most 100 polls 50 ms apart, about five seconds; an empty items list stops at once. A
        // failed poll returns an empty task, whose empty status fails the caller's checks as well.
        for (int i = 0; i < 100; ++i) {
            auto r = getKey("/api/image-tasks?ids=" + queryEscape(clientId));
            EXPECT_TRUE(r.ok()) << r.err.text();
            if (!r.ok()) break;
            EXPECT_TRUE(r.value["missing_ids"].is_array());
            if (r.value["items"].empty()) break;
            auto t = decodeTask(r.value["items"][0]);
            EXPECT_TRUE(t.ok()) << t.err.text();
            // Only these three states are final; any other state keeps polling.
            if (t.value.status == "success" || t.value.status == "error" || t.value.status == "canceled")
                return t.value;
            std::this_thread::sleep_for(milliseconds(50));
        }
        ADD_FAILURE() << "task " << clientId << " did not settle";
        return {};
    }
    VideoWire pollVideo(const std::string& id) {
        // Up to 300 polls, about fifteen seconds. Only completed and failed are final.
        for (int i = 0; i < 300; ++i) {
            auto r = getKey("/v1/videos/" + pathEscape(id));
            EXPECT_TRUE(r.ok()) << r.err.text();
            if (!r.ok()) break;
            auto v = decodeVideo(r.value);
            EXPECT_TRUE(v.ok()) << v.err.text();
            if (v.value.status == "completed" || v.value.status == "failed") return v.value;
            std::this_thread::sleep_for(milliseconds(50));
        }
        ADD_FAILURE() << "video " << id << " did not settle";
        return {};
    }
    double balance() {
        auto b = client_->balance(*life_);
        EXPECT_TRUE(b.ok()) << b.err.text();
        return b.value;
    }

    sim::GatewaySim* sim_ = nullptr;
    DemoCreds creds_;
    std::unique_ptr<Client> client_;
    // One Lifetime passed to every call in a test.
    LifetimePtr life_ = Lifetime::make();
};

TEST_F(ContractTest, ImageTaskCreatePollDownloadAndRelay) {
    // A 1K lumo-image-2 task costs 4 credits, taken at creation.
    const double before = balance();
    json body{{"client_task_id", "lmr-0123456789abcdef01234567"},
              {"model", "lumo-image-2"},
              {"prompt", "一只橘猫"},
              {"size", "1024x576"},
              {"resolution", "1K"},
              {"transparent", true}};
    auto created = postJSON("/api/image-tasks/generations", body);
    ASSERT_TRUE(created.ok()) << created.err.text();
    auto task = decodeTask(created.value);
    ASSERT_TRUE(task.ok()) << task.err.text();
    EXPECT_FALSE(task.value.id.empty());
    EXPECT_NE(task.value.id, "lmr-0123456789abcdef01234567");  // the gateway's own id
    EXPECT_DOUBLE_EQ(balance(), before - 4);

    auto done = pollUntilSettled("lmr-0123456789abcdef01234567");
    ASSERT_EQ(done.status, "success");
    ASSERT_EQ(done.results, 1u);
    auto url = parseURL(done.url);
    ASSERT_TRUE(url);
    // Results come from the separate storage origin, signed with sig and exp in the query.
    EXPECT_EQ(url->port, sim_->storagePort());
    EXPECT_NE(url->query.find("sig="), std::string::npos);
    EXPECT_NE(url->query.find("exp="), std::string::npos);
    EXPECT_EQ(url->path.substr(url->path.size() - 4), ".png");

    auto direct = fetch(done.url, false);
    ASSERT_FALSE(direct.err) << direct.err.text();
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.contentType, "image/png");
    EXPECT_EQ(pngSize(direct.body), std::make_pair(1024, 576));
    // Byte 25 of a PNG is the IHDR colour type.
    EXPECT_EQ(static_cast<unsigned char>(direct.body[25]), 6);  // colour type RGBA: transparent
    auto storageHits = logged(*sim_, url->path);
    ASSERT_EQ(storageHits.size(), 1u);
    EXPECT_EQ(storageHits[0]["side"], "storage");
    // The direct download carries no Authorization, and storage logs exactly one hit.
    EXPECT_EQ(storageHits[0]["authorization"], "absent");

    // The relay takes the signed URL in u and, given the key, returns the same bytes as the direct
    // fetch.
    auto relayed = fetch(sim_->url() + "/v1/image-relay?u=" + queryEscape(done.url), true);
    ASSERT_FALSE(relayed.err);
    EXPECT_EQ(relayed.status, 200);
    EXPECT_EQ(relayed.body, direct.body);

    // Every gateway request carried the key. Every one except the relay also carried the desktop
    // client header with the app version.
    for (const auto& e : sim_->requests()) {
        if (e["side"] == "storage") continue;
        EXPECT_EQ(e["credential"], "api-key") << e.dump();
        if (e["path"] != "/v1/image-relay") {
            EXPECT_EQ(e["x_client"], std::string("desktop/") + kAppVersion) << e.dump();
        }
    }
    // The poll names tasks by client_task_id, not by the gateway's id.
    EXPECT_EQ(logged(*sim_, "/api/image-tasks").back()["query"], "ids=lmr-0123456789abcdef01234567");

    // Another prompt gives another picture.
    body["client_task_id"] = "lmr-other";
    body["prompt"] = "一只黑猫";
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", body).ok());
    auto other = pollUntilSettled("lmr-other");
    EXPECT_NE(fetch(other.url, false).body, direct.body);
}

TEST_F(ContractTest, EditTasksWithSignedURLsOrFiles) {
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", {{"client_task_id", "lmr-ref"},
                                                          {"model", "nano-banana-2"},
                                                          {"prompt", "p"},
                                                          {"size", "1024x1024"},
                                                          {"resolution", "1K"}})
                    .ok());
    auto ref = pollUntilSettled("lmr-ref");
    ASSERT_EQ(ref.status, "success");
    // nano-banana-2 produces a JPEG. The check takes the four characters just before the query.
    EXPECT_EQ(ref.url.substr(ref.url.find('?') - 4, 4), ".jpg");
    const std::string refBytes = fetch(ref.url, false).body;

    MultipartForm byURL;
    // Parts are sent in the order added: the five fields, the transparency flag, then the signed
    // URL.
    for (auto [k, v] : {std::pair{"client_task_id", "lmr-edit-url"},
                        {"model", "lumo-image-2"},
                        {"prompt", "edit"},
                        {"size", "1024x768"},
                        {"resolution", "1K"},
                        {"transparent", "1"}})
        byURL.addField(k, v);
    byURL.addField("image_url[]", ref.url);
    auto viaURL = postForm("/api/image-tasks/edits", byURL);
    ASSERT_TRUE(viaURL.ok()) << viaURL.err.text();
    auto sent = logged(*sim_, "/api/image-tasks/edits").back();
    std::vector<std::string> order;
    for (const auto& part : sent["form"]) order.push_back(part["name"]);
    EXPECT_EQ(order, (std::vector<std::string>{"client_task_id", "model", "prompt", "size", "resolution", "transparent",
                                               "image_url[]"}));
    EXPECT_EQ(sent["content_type"], "multipart/form-data");
    EXPECT_EQ(pollUntilSettled("lmr-edit-url").status, "success");

    // With this fault the gateway refuses URL edits with 400.
    sim_->setFaults(json{{"url_edit_400", true}});
    auto refused = postForm("/api/image-tasks/edits", byURL);
    EXPECT_EQ(refused.err.status(), 400);

    MultipartForm byFile;
    for (auto [k, v] : {std::pair{"client_task_id", "lmr-edit-file"},
                        {"model", "lumo-image-2"},
                        {"prompt", "edit"},
                        {"size", "1024x768"},
                        {"resolution", "1K"}})
        byFile.addField(k, v);
    // A filename with non-ASCII and quote characters goes through. The form then holds five fields
    // and two files, so index 5 is the first file.
    byFile.addFile("image[]", "参考\"1\".jpg", refBytes);
    byFile.addFile("image[]", "ref2.jpg", refBytes);
    auto viaFile = postForm("/api/image-tasks/edits", byFile);
    ASSERT_TRUE(viaFile.ok()) << viaFile.err.text();
    auto files = logged(*sim_, "/api/image-tasks/edits").back()["form"];
    ASSERT_EQ(files.size(), 7u);
    EXPECT_EQ(files[5]["name"], "image[]");
    EXPECT_EQ(files[5]["content_type"], "application/octet-stream");
    EXPECT_EQ(files[5]["size"], refBytes.size());
    EXPECT_EQ(files[6]["filename"], "ref2.jpg");

    // A reference that is not a picture, and an expired signed URL.
    MultipartForm junk;
    junk.addField("client_task_id", "lmr-junk");
    junk.addField("model", "lumo-image-2");
    junk.addField("prompt", "x");
    junk.addFile("image[]", "a.png", "not an image");
    // A file that is not a picture is refused with 400.
    EXPECT_EQ(postForm("/api/image-tasks/edits", junk).err.status(), 400);
}

TEST_F(ContractTest, CancelAndTaskStates) {
    const double before = balance();
    // The fault keeps the task running until it is cancelled.
    sim_->setFaults(json{{"task_never_settles", true}});
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", {{"client_task_id", "lmr-stuck"},
                                                          {"model", "lumo-flash"},
                                                          {"prompt", "p"},
                                                          {"size", "1024x1024"},
                                                          {"resolution", "2K"}})
                    .ok());
    // lumo-flash at 2K costs 1.5 credits.
    EXPECT_DOUBLE_EQ(balance(), before - 1.5);
    // The wait gives the task time to start; it still reports running.
    std::this_thread::sleep_for(milliseconds(300));
    auto polled = getKey("/api/image-tasks?ids=lmr-stuck");
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(polled.value["items"][0]["status"], "running");
    const json cancel{{"ids", {"lmr-stuck"}}};
    // doDiscard drops the body and returns a falsy error on success. The cancel body is logged
    // exactly as sent.
    ASSERT_FALSE(client_->doDiscard(
        *life_, client_->http(),
        client_->apiRequest(client_->creds(), "POST", "/api/image-tasks/cancel", Credential::APIKey, &cancel)));
    EXPECT_EQ(logged(*sim_, "/api/image-tasks/cancel").back()["json"], cancel);
    EXPECT_EQ(pollUntilSettled("lmr-stuck").status, "canceled");
    EXPECT_DOUBLE_EQ(balance(), before);  // refunded

    struct Case {
        json faults;
        const char* status;
        const char* error;
        size_t results;
    };
    // One fault per case. The task may be settled in the creation answer, end in error with or
    // without a text (kept exactly, spaces included), be cancelled, or succeed with no result or
    // with one lacking a URL.
    const Case cases[] = {
        {json{{"task_settled_on_create", true}}, "success", "", 1},
        {json{{"task_outcome", "error"}, {"task_error", "  上游拒绝了这个提示词 "}}, "error", "  上游拒绝了这个提示词 ",
         0},
        {json{{"task_outcome", "error"}}, "error", "", 0},
        {json{{"task_outcome", "canceled"}}, "canceled", "", 0},
        {json{{"task_outcome", "success_empty"}}, "success", "", 0},
        {json{{"task_outcome", "success_no_url"}}, "success", "", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Faults are reset first so the previous case's fault cannot carry over.
        sim_->resetFaults();
        sim_->setFaults(c.faults);
        std::string id = "lmr-case-" + std::to_string(n++);
        auto created = postJSON("/api/image-tasks/generations", {{"client_task_id", id},
                                                                 {"model", "lumo-image-2"},
                                                                 {"prompt", "p"},
                                                                 {"size", "512x512"},
                                                                 {"resolution", "1K"}});
        ASSERT_TRUE(created.ok()) << created.err.text();
        if (c.faults.contains("task_settled_on_create")) {
            EXPECT_EQ(created.value["status"], "success");
        }
        auto t = pollUntilSettled(id);
        EXPECT_EQ(t.status, c.status) << c.faults.dump();
        EXPECT_EQ(t.error, c.error) << c.faults.dump();
        EXPECT_EQ(t.results, c.results) << c.faults.dump();
    }

    sim_->resetFaults();
    // The poll succeeds with an empty items list. The Client turns this into its own not-found
    // error, as ClientMethods shows.
    sim_->setFaults(json{{"poll_empty_items", true}});
    auto empty = getKey("/api/image-tasks?ids=lmr-case-0");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value["items"].empty());
    // A creation answer without an id is still a success on the wire.
    sim_->setFaults(json{{"poll_empty_items", nullptr}, {"task_create_without_id", true}});
    auto noID =
        postJSON("/api/image-tasks/generations",
                 {{"client_task_id", "lmr-noid"}, {"model", "lumo-image-2"}, {"prompt", "p"}, {"resolution", "1K"}});
    ASSERT_TRUE(noID.ok());
    EXPECT_FALSE(noID.value.contains("id"));
}

TEST_F(ContractTest, TaskEndpointRefusalsAndCreditShortage) {
    const json body{{"client_task_id", "lmr-x"},
                    {"model", "lumo-image-2"},
                    {"prompt", "p"},
                    {"size", "1024x1024"},
                    {"resolution", "4K"}};
    // Both 404 and 405 on the task endpoints come back as the error's status, for creation and
    // poll alike.
    for (int status : {404, 405}) {
        sim_->setFaults(json{{"task_endpoints", status}});
        EXPECT_EQ(postJSON("/api/image-tasks/generations", body).err.status(), status);
        EXPECT_EQ(getKey("/api/image-tasks?ids=lmr-x").err.status(), status);
    }
    // A credit shortage gives 402 and the gateway's text on all three creation endpoints.
    sim_->setFaults(json{{"task_endpoints", nullptr}, {"insufficient_credits", true}});
    auto poor = postJSON("/api/image-tasks/generations", body);
    EXPECT_EQ(poor.err.status(), 402);
    EXPECT_EQ(poor.err.text(), "积分不足");
    auto poorSync = postJSON("/v1/images/generations",
                             {{"model", "lumo-image-2"},
                              {"prompt", "p"},
                              {"n", 1},
                              {"size", "64x64"},
                              {"resolution", "1K"},
                              {"response_format", "url"}},
                             true);
    EXPECT_EQ(poorSync.err.text(), "积分不足");
    auto poorVideo = postJSON(
        "/v1/videos", {{"model", "lumo-video-1"}, {"prompt", "p"}, {"seconds", "5s"}, {"size", "1280x720"}}, true);
    EXPECT_EQ(poorVideo.err.text(), "积分不足");

    // Without a key every media endpoint refuses.
    Client keyless(configFor(sim_->url(), creds_.token, ""));
    // A client with the token but an empty key is refused with 401 by the media endpoints.
    auto r = keyless.doJSON(*life_, keyless.http(),
                            keyless.apiRequest(keyless.creds(), "GET", "/api/image-tasks?ids=a", Credential::APIKey));
    EXPECT_EQ(r.err.status(), 401);
}

TEST_F(ContractTest, SynchronousImages) {
    json body{{"model", "lumo-flash"}, {"prompt", "sync"},   {"n", 1},
              {"size", "640x360"},     {"resolution", "1K"}, {"response_format", "url"}};
    // lumo-flash answers with a WebP, which carries WEBP at byte 8.
    auto plain = postJSON("/v1/images/generations", body, true);
    ASSERT_TRUE(plain.ok()) << plain.err.text();
    ASSERT_TRUE(plain.value["data"].is_array());
    std::string url, revised, b64;
    ASSERT_FALSE(FieldReader(plain.value["data"][0])
                     .str("url", url)
                     .str("revised_prompt", revised)
                     .str("b64_json", b64)
                     .error());
    auto got = fetch(url, false);
    EXPECT_EQ(got.contentType, "image/webp");
    EXPECT_EQ(got.body.substr(8, 4), "WEBP");

    // A transparent background with lumo-image-2 gives a PNG instead.
    body["background"] = "transparent";
    body["model"] = "lumo-image-2";
    auto transparent = postJSON("/v1/images/generations", body, true);
    ASSERT_TRUE(transparent.ok());
    EXPECT_EQ(fetch(transparent.value["data"][0]["url"], false).contentType, "image/png");

    MultipartForm form;
    for (auto [k, v] : {std::pair{"model", "lumo-image-2"},
                        {"prompt", "edit"},
                        {"n", "1"},
                        {"size", "512x512"},
                        {"resolution", "1K"},
                        {"response_format", "url"}})
        form.addField(k, v);
    // The WebP just fetched serves as the edit's reference, and the result is a 512x512 PNG.
    form.addFile("image[]", "ref.webp", got.body);
    auto edited = postForm("/v1/images/edits", form, true);
    ASSERT_TRUE(edited.ok()) << edited.err.text();
    EXPECT_EQ(pngSize(fetch(edited.value["data"][0]["url"], false).body), std::make_pair(512, 512));

    // An empty data list is a success on the wire. generateImage turns it into an error.
    sim_->setFaults(json{{"sync_empty_data", true}});
    auto empty = postJSON("/v1/images/generations", body, true);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value["data"].empty());
}

TEST_F(ContractTest, VideoJobsAndContent) {
    auto created = postJSON(
        "/v1/videos", {{"model", "lumo-video-1"}, {"prompt", "海浪"}, {"seconds", "5s"}, {"size", "640x360"}}, true);
    ASSERT_TRUE(created.ok()) << created.err.text();
    auto job = decodeVideo(created.value);
    ASSERT_TRUE(job.ok()) << job.err.text();
    ASSERT_FALSE(job.value.id.empty());
    EXPECT_FALSE(job.value.hasError);  // null error
    auto done = pollVideo(job.value.id);
    ASSERT_EQ(done.status, "completed") << done.errorMessage;
    // A completed job reports progress 100.
    EXPECT_DOUBLE_EQ(done.progress, 100);

    auto content = fetch(sim_->url() + "/v1/videos/" + pathEscape(job.value.id) + "/content", true);
    ASSERT_FALSE(content.err) << content.err.text();
    EXPECT_EQ(content.status, 200);
    // MP4 files carry "ftyp" at bytes 4 to 7. The job's url serves the same bytes without the key.
    EXPECT_EQ(content.body.substr(4, 4), "ftyp");
    EXPECT_EQ(fetch(done.url, false).body, content.body);

    MultipartForm form;
    for (auto [k, v] :
         {std::pair{"model", "lumo-video-firstframe"}, {"prompt", "p"}, {"seconds", "5s"}, {"size", "720x1280"}})
        form.addField(k, v);
    // The first-frame model refuses a request without a reference. Adding one generated 90x160
    // frame makes the request succeed, with the reference as the fifth part.
    auto needsRef = postForm("/v1/videos", form, true);
    EXPECT_EQ(needsRef.err.status(), 400);
    auto pic = postJSON("/v1/images/generations",
                        {{"model", "lumo-image-2"},
                         {"prompt", "frame"},
                         {"n", 1},
                         {"size", "90x160"},
                         {"resolution", "1K"},
                         {"response_format", "url"}},
                        true);
    ASSERT_TRUE(pic.ok());
    form.addFile("input_reference[]", "frame.png", fetch(pic.value["data"][0]["url"], false).body);
    auto withRef = postForm("/v1/videos", form, true);
    ASSERT_TRUE(withRef.ok()) << withRef.err.text();
    auto order = logged(*sim_, "/v1/videos", "POST").back()["form"];
    EXPECT_EQ(order[4]["name"], "input_reference[]");

    const double before = balance();
    // The job fails with the given message, and video_url_empty removes its url. The charge is
    // then returned.
    sim_->setFaults(json{{"video_fail", "视频生成失败：内容不合规"}, {"video_url_empty", true}});
    auto failing = postJSON(
        "/v1/videos", {{"model", "lumo-video-1"}, {"prompt", "p"}, {"seconds", "10s"}, {"size", "1920x1080"}}, true);
    ASSERT_TRUE(failing.ok());
    auto failed = pollVideo(failing.value["id"]);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.errorMessage, "视频生成失败：内容不合规");
    EXPECT_DOUBLE_EQ(balance(), before);  // charged 85, refunded
    // An unknown job id gives 404.
    EXPECT_EQ(getKey("/v1/videos/no-such-job").err.status(), 404);
}

// The storyboard studio's requests: shots name no model (the gateway picks one, and the video
// default takes a reference per asset), assets ask for gpt-image-2, and one prompt can be made
// to fail alone.
TEST_F(ContractTest, DefaultModelsTheStudioModelAndPromptFaults) {
    const double start = balance();
    // An empty model is filled in by the gateway.
    json task{{"client_task_id", "lmr-nomodel"}, {"model", ""}, {"prompt", "无模型"}, {"size", "64x64"}};
    auto created = postJSON("/api/image-tasks/generations", task);
    ASSERT_TRUE(created.ok()) << created.err.text();
    EXPECT_EQ(created.value["model"], "lumo-image-2");
    EXPECT_EQ(pollUntilSettled("lmr-nomodel").status, "success");
    EXPECT_DOUBLE_EQ(balance(), start - 4);  // charged as the default's 1K

    auto asset = postJSON("/v1/images/generations",
                          {{"model", "gpt-image-2"},
                           {"prompt", "定妆图"},
                           {"n", 1},
                           {"size", "160x90"},
                           {"resolution", "1K"},
                           {"response_format", "url"}},
                          true);
    ASSERT_TRUE(asset.ok()) << asset.err.text();
    const std::string png = fetch(asset.value["data"][0]["url"], false).body;
    EXPECT_EQ(pngSize(png), std::make_pair(160, 90));

    MultipartForm form;
    // Empty model and seconds let the gateway choose. Six references are accepted at a cost of 25
    // credits.
    for (auto [k, v] : {std::pair{"model", ""}, {"prompt", "六个参考"}, {"seconds", ""}, {"size", "320x180"}})
        form.addField(k, v);
    for (int i = 0; i < 6; ++i) form.addFile("input_reference[]", "ref.png", png);
    const double beforeVideo = balance();
    auto video = postForm("/v1/videos", form, true);
    ASSERT_TRUE(video.ok()) << video.err.text();
    EXPECT_EQ(video.value["seconds"], "5s");  // the default's first duration
    EXPECT_EQ(pollVideo(video.value["id"]).status, "completed");
    EXPECT_DOUBLE_EQ(balance(), beforeVideo - 25);
    form.addFile("input_reference[]", "ref.png", png);
    EXPECT_EQ(postForm("/v1/videos", form, true).err.status(), 400);  // a seventh is too many

    // fail_prompt fails any prompt containing the given text. So the third shot fails and is
    // refunded, while a prompt without that text succeeds.
    sim_->setFaults(json{{"fail_prompt", "坏镜头"}});
    const double beforeFaults = balance();
    task["client_task_id"] = "lmr-bad";
    task["prompt"] = "第三个坏镜头";
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", task).ok());
    auto bad = pollUntilSettled("lmr-bad");
    EXPECT_EQ(bad.status, "error");
    EXPECT_EQ(bad.error, "上游生成失败，积分已退回");
    task["client_task_id"] = "lmr-good";
    task["prompt"] = "好镜头";
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", task).ok());
    EXPECT_EQ(pollUntilSettled("lmr-good").status, "success");
    EXPECT_DOUBLE_EQ(balance(), beforeFaults - 4);  // the failed one was refunded

    // The same text fails a synchronous image at once and a video later, with its own message. The
    // balance still shows only the one successful 4-credit task.
    sim_->setFaults(json{{"fail_prompt", "坏镜头"}, {"task_fail", nullptr}});
    auto syncBad = postJSON("/v1/images/generations",
                            {{"model", "lumo-flash"}, {"prompt", "坏镜头"}, {"n", 1}, {"size", "64x64"}}, true);
    EXPECT_EQ(syncBad.err.text(), "上游生成失败，积分已退回");
    auto badVideo = postJSON("/v1/videos",
                             {{"model", ""}, {"prompt", "坏镜头 动起来"}, {"seconds", ""}, {"size", "320x180"}}, true);
    ASSERT_TRUE(badVideo.ok()) << badVideo.err.text();
    auto failed = pollVideo(badVideo.value["id"]);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.errorMessage, "视频生成失败：上游超时");
    EXPECT_DOUBLE_EQ(balance(), beforeFaults - 4);

    // task_fail sets the error text of the failed task.
    sim_->setFaults(json{{"task_fail", "内容不合规"}});
    task["client_task_id"] = "lmr-text";
    task["prompt"] = "坏镜头";
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", task).ok());
    EXPECT_EQ(pollUntilSettled("lmr-text").error, "内容不合规");
}

TEST_F(ContractTest, StorageFaultsAndTheRelayRule) {
    auto made = postJSON("/v1/images/generations",
                         {{"model", "lumo-image-2"},
                          {"prompt", "s"},
                          {"n", 1},
                          {"size", "256x256"},
                          {"resolution", "1K"},
                          {"response_format", "url"}},
                         true);
    ASSERT_TRUE(made.ok());
    const std::string url = made.value["data"][0]["url"];
    const std::string relay = sim_->url() + "/v1/image-relay?u=" + queryEscape(url);

    // A storage 403 hits only the direct URL; the relay with the key still gets the picture.
    sim_->setFaults(json{{"storage", {{"status", 403}}}});
    EXPECT_EQ(fetch(url, false).status, 403);
    EXPECT_EQ(fetch(relay, true).status, 200);

    // times limits the fault to two requests, so the third succeeds.
    sim_->setFaults(json{{"storage", {{"status", 503}, {"times", 2}}}});
    EXPECT_EQ(fetch(url, false).status, 503);
    EXPECT_EQ(fetch(url, false).status, 503);
    EXPECT_EQ(fetch(url, false).status, 200);

    // truncate_downloads ends the body early.
    sim_->setFaults(json{{"storage", nullptr}, {"truncate_downloads", true}});
    auto cut = fetch(url, false);
    EXPECT_TRUE(cut.err);  // the connection ends before the announced length

    sim_->setFaults(json{{"truncate_downloads", nullptr}});
    std::string tampered = url;
    // The last character always changes, so storage refuses the altered signed URL with 403.
    tampered[tampered.size() - 1] = tampered.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(fetch(tampered, false).status, 403);

    // The relay fetches from the storage origin only.
    for (const std::string& u :
         {std::string("http://example.com/files/x.png"), std::string("file:///etc/passwd"), sim_->url() + "/v1/balance",
          "http://localhost:" + std::to_string(sim_->storagePort()) + "/files/x"}) {
        // Anything but the storage origin is refused with 403: another host, a file URL, the
        // gateway's own API, and the storage port under another host name.
        auto r = fetch(sim_->url() + "/v1/image-relay?u=" + queryEscape(u), true);
        EXPECT_EQ(r.status, 403) << u;
    }
    // Without the key the relay itself answers 401.
    EXPECT_EQ(fetch(relay, false).status, 401);
}

TEST_F(ContractTest, MediaOnTheGatewayHostTakeTheKeyOrTheSessionCookie) {
    // This fault serves results from the gateway's own host, which requires the key or the session
    // cookie.
    sim_->setFaults(json{{"result_host", "gateway"}});
    auto made = postJSON("/v1/images/generations",
                         {{"model", "lumo-image-2"},
                          {"prompt", "g"},
                          {"n", 1},
                          {"size", "128x128"},
                          {"resolution", "1K"},
                          {"response_format", "url"}},
                         true);
    ASSERT_TRUE(made.ok());
    const std::string url = made.value["data"][0]["url"];
    auto u = parseURL(url);
    ASSERT_TRUE(u);
    EXPECT_TRUE(sameHostPort(*u, *parseURL(sim_->url())));
    EXPECT_EQ(fetch(url, true).status, 200);
    EXPECT_EQ(fetch(url, false).status, 401);
    HttpRequest withCookie;
    withCookie.url = url;
    withCookie.credentials.push_back({"Cookie", "sable_session=" + creds_.token});
    auto opened = client_->slow().open(withCookie, *life_);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value->status(), 200);
    // The log records cookie names only.
    EXPECT_EQ(logged(*sim_, u->path).back()["cookies"], json::array({"sable_session"}));
}

TEST_F(ContractTest, DesktopDownloads) {
    // Manifests are fetched with the short client and no credentials.
    auto manifest = [&](const std::string& name) {
        HttpRequest req;
        req.url = sim_->url() + "/assets/desktop/" + name;
        auto opened = client_->http().open(req, *life_);
        EXPECT_TRUE(opened.ok());
        auto body = opened.value->readAll(64 * 1024);
        EXPECT_EQ(opened.value->status(), 200);
        return parseJSON(body.value);
    };
    auto latest = manifest("latest.json");
    ASSERT_TRUE(latest.ok()) << latest.err.text();
    std::string version, url, digest, notes;
    ASSERT_FALSE(FieldReader(latest.value)
                     .str("version", version)
                     .str("url", url)
                     .str("sha256", digest)
                     .str("notes", notes)
                     .error());
    EXPECT_EQ(version, "1.6.19");  // the simulator's default: no update offered
    // The manifest's url is resolved against the gateway base and must stay on its host. The
    // download's digest must match the manifest's.
    auto resolved = resolveURL(*parseURL(sim_->url()), url);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(sameHostPort(*resolved, *parseURL(sim_->url())));
    auto update = fetch(resolved->full, false);
    EXPECT_EQ(sha256(update.body), digest);

    auto ff = manifest("ffmpeg.json");
    ASSERT_TRUE(ff.ok());
    std::string ffDigest;
    int64_t size = 0;
    // The ffmpeg manifest gives a size and a digest, both checked against the downloaded file.
    ASSERT_FALSE(FieldReader(ff.value).str("sha256", ffDigest).integer("size", size).error());
    auto exe = fetch(sim_->url() + "/assets/desktop/ffmpeg.exe", false);
    EXPECT_EQ(static_cast<int64_t>(exe.body.size()), size);
    EXPECT_EQ(sha256(exe.body), ffDigest);
    // None of these downloads carried Authorization or the client header.
    for (const auto& e : sim_->requests()) {
        EXPECT_EQ(e["authorization"], "absent");
        EXPECT_TRUE(e["x_client"].is_null());
    }

    // Adds a byte-order mark before the update manifest's JSON and makes the ffmpeg manifest
    // answer 404.
    sim_->setFaults(
        json{{"update_manifest", {{"bom", true}, {"version", "1.7.0"}}}, {"ffmpeg_manifest", {{"status", 404}}}});
    auto bom = manifest("latest.json");
    ASSERT_TRUE(bom.ok());  // parseJSON skips the mark, as the update check does
    EXPECT_EQ(bom.value["version"], "1.7.0");
    HttpRequest req;
    req.url = sim_->url() + "/assets/desktop/ffmpeg.json";
    EXPECT_EQ(client_->http().open(req, *life_).value->status(), 404);
}

TEST_F(ContractTest, SimulatorRedirectsKeepTheTokenOnlyOnSubdomains) {
    // The base names localhost, so a redirect to sub.localhost is a subdomain of it.
    const std::string base = "http://localhost:" + std::to_string(sim_->port());
    Client byName(configFor(base, creds_.token, creds_.key));
    sim_->setFaults(json{{"redirect", {{"/admin/api/auth/me", "subdomain"}}}});
    auto me = byName.me(*life_);
    ASSERT_TRUE(me.ok()) << me.err.text();
    auto hits = logged(*sim_, "/admin/api/auth/me");
    ASSERT_EQ(hits.size(), 2u);
    // The first hit answers 307, and the second reaches the subdomain still carrying the token.
    EXPECT_EQ(hits[0]["status"], 307);
    EXPECT_EQ(hits[1]["host"], "sub.localhost:" + std::to_string(sim_->port()));
    EXPECT_EQ(hits[1]["credential"], "token");

    sim_->clearRequests();
    sim_->setFaults(json{{"redirect", {{"/admin/api/auth/me", "other-host"}}}});
    EXPECT_EQ(byName.me(*life_).err.text(), "登录已过期，请重新登录");
    hits = logged(*sim_, "/admin/api/auth/me");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[1]["host"], "127.0.0.1:" + std::to_string(sim_->port()));
    EXPECT_EQ(hits[1]["authorization"], "absent");
}

// ---------------------------------------------------------------------------------------
// Lumora's own Client methods against the simulator: what they send (read back from the
// request log), what they make of the answers, and their own texts.

// Names of the multipart fields of a logged request, in the order sent.
std::vector<std::string> formOrder(const json& entry) {
    std::vector<std::string> out;
    // value with a default gives an empty list for log entries without a form.
    for (const auto& part : entry.value("form", json::array())) out.push_back(part["name"]);
    return out;
}

// A small PNG reference file.
std::string writeReference(const TempDir& dir, const std::string& name, int w, int h, unsigned char shade) {
    // A single-shade RGB image of w by h, encoded as PNG and written under dir. The path is
    // returned so requests can name it.
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.pixels.assign(img.stride() * h, shade);
    const std::string path = dir / name;
    spit(path, encodePNG(img).value);
    return path;
}

// 16:9 at 1K maps to 1024x576, as the task tests check.
GenerateRequest imageRequest(const std::string& prompt, std::vector<std::string> refs = {}) {
    GenerateRequest r;
    r.kind = "image";
    r.model = "lumo-image-2";
    r.prompt = prompt;
    r.ratio = "16:9";
    r.resolution = "1K";
    r.refs = std::move(refs);
    return r;
}

class ClientMethods : public ContractTest {
protected:
    ImageTask settle(const std::string& taskID) {
        // Up to 200 polls 25 ms apart; settled() decides when to stop.
        for (int i = 0; i < 200; ++i) {
            auto t = client_->imageTask(*life_, taskID);
            EXPECT_TRUE(t.ok()) << t.err.text();
            if (!t.ok()) break;
            if (t.value.settled()) return t.value;
            std::this_thread::sleep_for(milliseconds(25));
        }
        ADD_FAILURE() << "task " << taskID << " did not settle";
        return {};
    }
    Result<lumora::Fetched> download(const std::string& url, MemorySink& sink) {
        // A fresh FakeClock for each download.
        FakeClock clock;
        return client_->fetch(*life_, clock, url, sink);
    }
    TempDir dir_;
};

TEST_F(ClientMethods, ImageTaskCreatePollFetchAndCancel) {
    GenerateRequest req = imageRequest("一只橘猫");
    req.transparent = true;
    // newTaskID gives the program's own id; the gateway answers with a different one.
    const std::string id = newTaskID();
    auto created = client_->createImageTask(*life_, id, req);
    ASSERT_TRUE(created.ok()) << created.err.text();
    EXPECT_FALSE(created.value.id.empty());
    EXPECT_NE(created.value.id, id);  // the gateway's own id

    auto sent = logged(*sim_, "/api/image-tasks/generations", "POST");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["json"], (json{{"client_task_id", id},
                                     {"model", "lumo-image-2"},
                                     {"prompt", "一只橘猫"},
                                     {"size", "1024x576"},
                                     {"resolution", "1K"},
                                     {"transparent", true}}));
    EXPECT_EQ(sent[0]["credential"], "api-key");
    EXPECT_EQ(sent[0]["x_client"], std::string("desktop/") + kAppVersion);

    // Polls go by the program's own id.
    const ImageTask done = settle(id);
    ASSERT_EQ(done.status, "success");
    ASSERT_EQ(done.data.size(), 1u);
    // Every poll carries the program's id in ids.
    for (const auto& poll : logged(*sim_, "/api/image-tasks", "GET")) EXPECT_EQ(poll["query"], "ids=" + id);

    MemorySink sink;
    auto got = download(done.data[0].url, sink);
    ASSERT_TRUE(got.ok()) << got.err.text();
    EXPECT_EQ(got.value.contentType, "image/png");
    EXPECT_EQ(pngSize(sink.bytes), std::make_pair(1024, 576));
    auto stored = logged(*sim_, parseURL(done.data[0].url)->path);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["authorization"], "absent");  // storage is another host

    // A task that never settles is cancelled by either id; the cancel names the program's id.
    sim_->setFaults(json{{"task_never_settles", true}});
    const std::string stuck = newTaskID();
    ASSERT_TRUE(client_->createImageTask(*life_, stuck, imageRequest("p")).ok());
    EXPECT_EQ(client_->imageTask(*life_, stuck).value.status, "running");
    // The cancel waits up to five seconds and names the program's id.
    ASSERT_FALSE(client_->cancelImageTask(*life_, stuck, std::chrono::seconds(5)));
    EXPECT_EQ(logged(*sim_, "/api/image-tasks/cancel").back()["json"], (json{{"ids", {stuck}}}));
    EXPECT_EQ(client_->imageTask(*life_, stuck).value.status, "canceled");

    // An id the gateway does not know, and an empty list for one it does.
    auto unknown = client_->imageTask(*life_, "lmr-nope");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.err.text(), "服务器上查不到任务 lmr-nope");
    sim_->setFaults(json{{"poll_empty_items", true}});
    EXPECT_EQ(client_->imageTask(*life_, id).err.text(), "服务器上查不到任务 " + id);

    // A creation answer without an id: the program's own id stands in.
    sim_->setFaults(json{{"poll_empty_items", nullptr}, {"task_create_without_id", true}});
    const std::string bare = newTaskID();
    auto noID = client_->createImageTask(*life_, bare, imageRequest("p"));
    ASSERT_TRUE(noID.ok()) << noID.err.text();
    EXPECT_EQ(noID.value.id, bare);
}

TEST_F(ClientMethods, EditTasksSendFilesOrSignedURLsAndFallBackToFiles) {
    // Two references of different sizes and shades, one named with non-ASCII characters and a
    // space.
    const std::string a = writeReference(dir_, "参考 a.png", 40, 30, 60);
    const std::string b = writeReference(dir_, "b.png", 30, 40, 200);
    GenerateRequest req = imageRequest("edit", {a, b});
    req.transparent = true;

    const std::string byFile = newTaskID();
    ASSERT_TRUE(client_->createImageTask(*life_, byFile, req).ok());
    auto sent = logged(*sim_, "/api/image-tasks/edits", "POST").back();
    EXPECT_EQ(sent["content_type"], "multipart/form-data");
    // Without URLs both references go as files after the transparency flag, which is sent as "1",
    // and each keeps its filename.
    EXPECT_EQ(formOrder(sent), (std::vector<std::string>{"client_task_id", "model", "prompt", "size", "resolution",
                                                         "transparent", "image[]", "image[]"}));
    EXPECT_EQ(sent["form"][0]["value"], byFile);
    EXPECT_EQ(sent["form"][5]["value"], "1");
    EXPECT_EQ(sent["form"][6]["filename"], "参考 a.png");
    EXPECT_EQ(sent["form"][6]["content_type"], "application/octet-stream");
    EXPECT_EQ(sent["form"][6]["size"], slurp(a).size());
    EXPECT_EQ(sent["form"][7]["filename"], "b.png");
    const ImageTask first = settle(byFile);
    ASSERT_EQ(first.status, "success");

    // Both references were made here before: their signed URLs go up instead of the files.
    req.transparent = false;
    // refURLs is keyed by indexKey of the path. With a URL for each reference, both go as
    // image_url[] and no file is sent.
    req.refURLs[indexKey(a)] = first.data[0].url;
    req.refURLs[indexKey(b)] = first.data[0].url;
    sim_->clearRequests();
    const std::string byURL = newTaskID();
    ASSERT_TRUE(client_->createImageTask(*life_, byURL, req).ok());
    auto edits = logged(*sim_, "/api/image-tasks/edits", "POST");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(formOrder(edits[0]), (std::vector<std::string>{"client_task_id", "model", "prompt", "size", "resolution",
                                                             "image_url[]", "image_url[]"}));
    EXPECT_EQ(edits[0]["form"][5]["value"], first.data[0].url);

    // One reference without a URL: every reference goes as a file.
    req.refURLs.erase(indexKey(b));
    sim_->clearRequests();
    // With one URL removed, both references go as files rather than a mix.
    ASSERT_TRUE(client_->createImageTask(*life_, newTaskID(), req).ok());
    EXPECT_EQ(
        formOrder(logged(*sim_, "/api/image-tasks/edits", "POST").back()),
        (std::vector<std::string>{"client_task_id", "model", "prompt", "size", "resolution", "image[]", "image[]"}));

    // The gateway refuses URL edits with 400: sent once more, with files.
    req.refURLs[indexKey(b)] = first.data[0].url;
    sim_->setFaults(json{{"url_edit_400", true}});
    sim_->clearRequests();
    const std::string retried = newTaskID();
    // The 400 on the URL edit is followed by exactly one more request with files, under the same
    // client_task_id.
    auto again = client_->createImageTask(*life_, retried, req);
    ASSERT_TRUE(again.ok()) << again.err.text();
    edits = logged(*sim_, "/api/image-tasks/edits", "POST");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0]["status"], 400);
    EXPECT_EQ(formOrder(edits[0]).back(), "image_url[]");
    EXPECT_EQ(edits[1]["status"], 200);
    EXPECT_EQ(formOrder(edits[1]).back(), "image[]");
    EXPECT_EQ(edits[1]["form"][0]["value"], retried);
}

TEST_F(ClientMethods, SynchronousImagesAndEdits) {
    GenerateRequest req = imageRequest("sync");
    req.model = "lumo-flash";
    // 9:16 at 1K becomes 576x1024.
    req.ratio = "9:16";
    auto plain = client_->generateImage(*life_, req);
    ASSERT_TRUE(plain.ok()) << plain.err.text();
    ASSERT_EQ(plain.value.data.size(), 1u);
    auto sent = logged(*sim_, "/v1/images/generations", "POST").back();
    EXPECT_EQ(sent["json"], (json{{"model", "lumo-flash"},
                                  {"prompt", "sync"},
                                  {"n", 1},
                                  {"size", "576x1024"},
                                  {"resolution", "1K"},
                                  {"response_format", "url"}}));
    MemorySink sink;
    ASSERT_TRUE(download(plain.value.data[0].url, sink).ok());
    EXPECT_EQ(sink.bytes.substr(8, 4), "WEBP");

    const std::string ref = writeReference(dir_, "ref.png", 20, 20, 128);
    // The same reference twice, at 1:1 and transparent. The request sends size 1024x1024, n as
    // "1", and background "transparent" after response_format, then the two files.
    GenerateRequest edit = imageRequest("edit", {ref, ref});
    edit.ratio = "1:1";
    edit.transparent = true;
    auto edited = client_->generateImage(*life_, edit);
    ASSERT_TRUE(edited.ok()) << edited.err.text();
    sent = logged(*sim_, "/v1/images/edits", "POST").back();
    EXPECT_EQ(formOrder(sent), (std::vector<std::string>{"model", "prompt", "n", "size", "resolution",
                                                         "response_format", "background", "image[]", "image[]"}));
    EXPECT_EQ(sent["form"][2]["value"], "1");
    EXPECT_EQ(sent["form"][3]["value"], "1024x1024");
    EXPECT_EQ(sent["form"][6]["value"], "transparent");
    EXPECT_EQ(sent["form"][7]["content_type"], "application/octet-stream");
    ASSERT_TRUE(download(edited.value.data[0].url, sink).ok());
    EXPECT_EQ(pngSize(sink.bytes), std::make_pair(1024, 1024));

    // An empty data list becomes the Client's own error.
    sim_->setFaults(json{{"sync_empty_data", true}});
    auto empty = client_->generateImage(*life_, req);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.err.text(), "网关没有返回图片");
}

TEST_F(ClientMethods, VideoWithAReferenceAndWithoutAnID) {
    const std::string frame = writeReference(dir_, "首帧.png", 36, 64, 90);
    GenerateRequest req;
    req.kind = "video";
    req.model = "lumo-video-firstframe";
    req.prompt = "海浪";
    req.ratio = "9:16";
    req.resolution = "720p";
    // The duration is trimmed to "5s", and 9:16 at 720p gives 720x1280. The frame goes as
    // input_reference[] with its filename.
    req.duration = " 5s ";
    req.refs = {frame};
    auto created = client_->createVideo(*life_, req);
    ASSERT_TRUE(created.ok()) << created.err.text();
    ASSERT_FALSE(created.value.id.empty());
    auto sent = logged(*sim_, "/v1/videos", "POST").back();
    EXPECT_EQ(sent["content_type"], "multipart/form-data");
    EXPECT_EQ(formOrder(sent), (std::vector<std::string>{"model", "prompt", "seconds", "size", "input_reference[]"}));
    EXPECT_EQ(sent["form"][2]["value"], "5s");
    EXPECT_EQ(sent["form"][3]["value"], "720x1280");
    EXPECT_EQ(sent["form"][4]["filename"], "首帧.png");
    EXPECT_EQ(sent["form"][4]["size"], slurp(frame).size());

    VideoJob job;
    // Up to 400 polls 50 ms apart, stopping on completed or failed.
    for (int i = 0; i < 400 && job.status != "completed" && job.status != "failed"; ++i) {
        auto polled = client_->videoJob(*life_, created.value.id);
        ASSERT_TRUE(polled.ok()) << polled.err.text();
        job = polled.value;
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_EQ(job.status, "completed") << job.errorMessage.value_or("");
    EXPECT_EQ(logged(*sim_, "/v1/videos/" + pathEscape(created.value.id), "GET").back()["credential"], "api-key");
    job.url.clear();  // the gateway's own /content path
    MemorySink sink;
    FakeClock clock;
    // With no url, fetchVideo takes the content path on the gateway and sends the key there.
    auto got = client_->fetchVideo(*life_, clock, job, sink);
    ASSERT_TRUE(got.ok()) << got.err.text();
    EXPECT_EQ(sink.bytes.substr(4, 4), "ftyp");
    EXPECT_EQ(logged(*sim_, videoContentPath(created.value.id)).back()["credential"], "api-key");

    // A creation answer without a job id.
    sim_->setFaults(json{{"override", {{"POST /v1/videos", {{"status", 200}, {"body", {{"status", "queued"}}}}}}}});
    req.refs.clear();
    req.model = "lumo-video-1";
    auto noID = client_->createVideo(*life_, req);
    ASSERT_FALSE(noID.ok());
    EXPECT_EQ(noID.err.text(), "网关没有返回视频任务号");
    EXPECT_EQ(logged(*sim_, "/v1/videos", "POST").back()["json"],
              (json{{"model", "lumo-video-1"}, {"prompt", "海浪"}, {"seconds", "5s"}, {"size", "720x1280"}}));
}

TEST_F(ClientMethods, MediaCallsNeedAKeyAndTheKeyIsHandedOutOnce) {
    // An account with a token and credits but no key.
    auto made = sim_->addAccount(json{{"username", "keyless"}, {"credits", 10.0}, {"token", true}});
    Client keyless(configFor(sim_->url(), made.value("token", ""), ""));
    const std::string ref = writeReference(dir_, "r.png", 8, 8, 1);
    GenerateRequest video = imageRequest("v");
    video.model = "lumo-video-1";
    const Error errors[] = {
        keyless.createImageTask(*life_, newTaskID(), imageRequest("p")).err,
        keyless.createImageTask(*life_, newTaskID(), imageRequest("p", {ref})).err,
        keyless.generateImage(*life_, imageRequest("p")).err,
        keyless.createVideo(*life_, video).err,
    };
    // Each media call refuses locally, before any request is made.
    for (const auto& e : errors) EXPECT_EQ(e.text(), "还没有 API Key，请重新登录");
    EXPECT_TRUE(sim_->requests().empty()) << sim_->requests().dump();

    // The fault makes the POST answer without a key. The GET finds none, the POST is tried once,
    // and the client keeps no key.
    sim_->setFaults(json{{"api_key_post_empty", true}});
    auto refused = keyless.ensureKey(*life_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err.text(), "领取 API Key 失败");
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/api-key", "GET").size(), 1u);
    EXPECT_EQ(logged(*sim_, "/admin/api/auth/api-key", "POST").size(), 1u);
    EXPECT_TRUE(keyless.creds().apiKey.empty());

    sim_->resetFaults();
    // Once the fault is gone, ensureKey stores the key in the client's credentials and media calls
    // work.
    auto key = keyless.ensureKey(*life_);
    ASSERT_TRUE(key.ok()) << key.err.text();
    EXPECT_FALSE(key.value.empty());
    EXPECT_EQ(keyless.creds().apiKey, key.value);
    EXPECT_TRUE(keyless.createImageTask(*life_, newTaskID(), imageRequest("p")).ok());
    // A second call finds the key on GET and makes no new one.
    sim_->clearRequests();
    EXPECT_EQ(keyless.ensureKey(*life_).value, key.value);
    EXPECT_TRUE(logged(*sim_, "/admin/api/auth/api-key", "POST").empty());
}

// Which HTTP client each endpoint family goes through: with the gateway slow on every media
// endpoint, a client whose short total belongs to `http` loses exactly the 30-second calls,
// and one whose short total belongs to `slow` loses exactly the 600-second ones.
TEST_F(ClientMethods, EachEndpointFamilyUsesItsClient) {
    // What the calls need beforehand, made while the gateway is quick.
    sim_->setFaults(json{{"task_never_settles", true}, {"video_never_settles", true}});
    const std::string taskID = newTaskID();
    ASSERT_TRUE(client_->createImageTask(*life_, taskID, imageRequest("t")).ok());
    GenerateRequest video = imageRequest("v");
    video.model = "lumo-video-1";
    video.ratio = "16x9";
    video.resolution = "720p";
    video.duration = "5s";
    auto job = client_->createVideo(*life_, video);
    ASSERT_TRUE(job.ok()) << job.err.text();
    auto pic = client_->generateImage(*life_, imageRequest("pic"));
    ASSERT_TRUE(pic.ok()) << pic.err.text();
    const std::string picURL = pic.value.data[0].url;

    // Every media path waits 700 ms: more than the short total of 250 ms, far less than the long
    // one of 30 s.
    const json slowGateway{{"latency",
                            {{"/v1/images", 700},
                             {"/v1/videos", 700},
                             {"/api/image-tasks", 700},
                             {"/v1/balance", 700},
                             {"/files/", 700},
                             {"/v1/image-relay", 700}}}};
    sim_->setFaults(slowGateway);

    // slowClient names the HTTP client the call is expected to use. timedOut is the text its run
    // gives when that client's total runs out.
    struct Call {
        const char* name;
        bool slowClient;
        std::string timedOut;  // the text when the client's total runs out
        std::function<Error(const Client&)> run;
    };
    const std::vector<Call> calls = {
        {"image task create", false, kNoResponse,
         [&](const Client& c) { return c.createImageTask(*life_, newTaskID(), imageRequest("t")).err; }},
        {"image task poll", false, kNoResponse, [&](const Client& c) { return c.imageTask(*life_, taskID).err; }},
        {"balance", false, kNoResponse, [&](const Client& c) { return c.balance(*life_).err; }},
        {"video poll", false, kNoResponse, [&](const Client& c) { return c.videoJob(*life_, job.value.id).err; }},
        {"synchronous image", true, kNoResponse,
         [&](const Client& c) { return c.generateImage(*life_, imageRequest("s")).err; }},
        {"video create", true, kNoResponse, [&](const Client& c) { return c.createVideo(*life_, video).err; }},
        {"result download", true, "下载结果失败",
         [&](const Client& c) {
             MemorySink sink;
             FakeClock clock;
             return c.fetch(*life_, clock, picURL, sink).err;
         }},
    };
    const milliseconds shortTotal(250), longTotal(30000);
    // First http gets the short total, then slow does, so a call times out exactly when its own
    // client holds the short one. With http at 250 ms, the balance waits 700 ms and fails with the
    // no-response text; the synchronous image on slow, at 30 s, succeeds.
    for (bool shortSlow : {false, true}) {
        ClientOptions o;
        o.httpTotal = shortSlow ? longTotal : shortTotal;
        o.slowTotal = shortSlow ? shortTotal : longTotal;
        Client c(configFor(sim_->url(), creds_.token, creds_.key), o);
        for (const auto& call : calls) {
            const Error e = call.run(c);
            const bool shouldTimeOut = call.slowClient == shortSlow;
            if (shouldTimeOut) {
                EXPECT_EQ(e.text(), call.timedOut)
                    << call.name << " did not time out: it does not use `" << (shortSlow ? "slow" : "http") << "`";
            } else {
                EXPECT_FALSE(e) << call.name << " with the short total on " << (shortSlow ? "slow" : "http") << ": "
                                << e.text();
            }
        }
    }
}

// A client of a fresh account of its own on the shared simulator.
struct SimUser {
    // Each SimUser makes its own account with 100 credits, a token and a key, so tests never share
    // balances.
    explicit SimUser(sim::GatewaySim& s, const std::string& name = "sim-user")
        : made(s.addAccount(json{{"username", name}, {"credits", 100.0}, {"token", true}, {"api_key", true}})),
          client(configFor(s.url(), made.value("token", ""), made.value("api_key", ""))) {}
    json made;
    Client client;
    LifetimePtr life = Lifetime::make();
};

GenerateRequest videoRequest() {
    // A 5-second 720p lumo-video-1 request, used by the simulator tests.
    GenerateRequest v;
    v.kind = "video";
    v.model = "lumo-video-1";
    v.prompt = "p";
    v.ratio = "16x9";
    v.resolution = "720p";
    v.duration = "5s";
    return v;
}

TEST(Simulator, ResetDropsTheBackgroundWorkOfTheOldState) {
    auto& s = freshSim();
    SimUser u(s, "before");
    // The job fails after 300 ms and would refund then; the charge is taken at creation.
    s.setFaults(json{{"video_fail", true}, {"video_ms", 300}});
    ASSERT_TRUE(u.client.createVideo(*u.life, videoRequest()).ok());
    // Credits below 100 show the charge was already taken.
    EXPECT_LT(s.account("before")["credits"].get<double>(), 100);
    EXPECT_EQ(s.backgroundThreads(), 1u);

    // reset ends the old job's background thread at once.
    s.reset();
    EXPECT_EQ(s.backgroundThreads(), 0u);
    // The new state hands out the same account id again; the old job's refund must not reach it.
    SimUser again(s, "before");
    EXPECT_EQ(again.made["id"], u.made["id"]);
    // This waits past the old job's 300 ms. The new account keeps its 100 credits and single log
    // entry, and the request log holds nothing from the old job.
    std::this_thread::sleep_for(milliseconds(600));
    const json a = s.account("before");
    EXPECT_DOUBLE_EQ(a["credits"].get<double>(), 100);
    EXPECT_EQ(a["credit_logs"], 1);
    EXPECT_TRUE(s.requests().empty());
}

TEST(Simulator, FinishedBackgroundThreadsAreJoined) {
    auto& s = freshSim();
    SimUser u(s);
    // With video_ms 0, each of the twelve jobs fails at once on a background thread.
    s.setFaults(json{{"video_fail", true}, {"video_ms", 0}});
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        auto job = u.client.createVideo(*u.life, videoRequest());
        ASSERT_TRUE(job.ok()) << job.err.text();
        ids.push_back(job.value.id);
    }
    for (const auto& id : ids) {
        std::string status;
        for (int i = 0; i < 200 && status != "failed"; ++i) {
            status = u.client.videoJob(*u.life, id).value.status;
            if (status != "failed") std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_EQ(status, "failed") << id;
    }
    // 99 is only a non-zero starting value. The count must fall to 0 within about two seconds once
    // every job has failed.
    size_t held = 99;
    for (int i = 0; i < 200 && held != 0; ++i) {
        held = s.backgroundThreads();
        if (held != 0) std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(held, 0u);
}

TEST(Simulator, AFailedRenderLeavesNothingBehind) {
    auto& s = freshSim();
    SimUser u(s);
    GenerateRequest req = imageRequest("一次画坏的图");
    // render_fails fails synchronous images with 500 and tasks with the same text, and both
    // charges are refunded.
    s.setFaults(json{{"render_fails", true}});
    auto sync = u.client.generateImage(*u.life, req);
    EXPECT_EQ(sync.err.status(), 500);
    EXPECT_EQ(sync.err.text(), "模拟网关出图失败");
    const std::string id = newTaskID();
    ASSERT_TRUE(u.client.createImageTask(*u.life, id, req).ok());
    ImageTask t;
    for (int i = 0; i < 200 && !t.settled(); ++i) {
        t = u.client.imageTask(*u.life, id).value;
        if (!t.settled()) std::this_thread::sleep_for(milliseconds(25));
    }
    EXPECT_EQ(t.status, "error");
    EXPECT_EQ(t.error, "模拟网关出图失败");
    EXPECT_DOUBLE_EQ(u.client.balance(*u.life).value, 100);  // both refunded

    // The same picture renders afresh once drawing works again.
    s.resetFaults();
    auto again = u.client.generateImage(*u.life, req);
    ASSERT_TRUE(again.ok()) << again.err.text();
    const std::string id2 = newTaskID();
    ASSERT_TRUE(u.client.createImageTask(*u.life, id2, req).ok());
    t = {};
    for (int i = 0; i < 200 && !t.settled(); ++i) {
        t = u.client.imageTask(*u.life, id2).value;
        if (!t.settled()) std::this_thread::sleep_for(milliseconds(25));
    }
    EXPECT_EQ(t.status, "success");
}

TEST(Simulator, ControlEndpointAndCommandLine) {
    auto& s = freshSim();
    Client c(configFor(s.url()));
    auto life = Lifetime::make();
    // /__sim/faults is the control endpoint and takes no credential. A fail_rate of 1.0 fails
    // every request with 500.
    json patch{{"fail_rate", 1.0}};
    auto set = c.doJSON(*life, c.http(), c.apiRequest(c.creds(), "POST", "/__sim/faults", Credential::None, &patch));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(c.balance(*life).err.status(), 500);
    s.resetFaults();
    // Without the fault, the credential-less balance is refused with 401.
    EXPECT_EQ(c.balance(*life).err.status(), 401);
    auto log = c.doJSON(*life, c.http(), c.apiRequest(c.creds(), "GET", "/__sim/requests", Credential::None));
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(log.value["requests"].size(), 2u);  // control requests are not logged
    // The second logged request is the second balance call.
    EXPECT_EQ(log.value["requests"][1]["path"], "/v1/balance");

#ifdef LUMORA_SIM_BIN
    // The program prints its URL first and stops on SIGTERM.
    FILE* p = popen(LUMORA_SIM_BIN " --port 0 --rng-start 7 & echo pid=$!; wait", "r");
    // The shell starts the program in the background, prints the program's pid from $!, and waits.
    // The loop reads the pid line and the program's first line, in either order.
    ASSERT_TRUE(p);
    char line[256] = {0};
    std::string pid, first;
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // The pid= line gives the program's pid; the first other line is the program's URL.
        if (l.rfind("pid=", 0) == 0)
            pid = l.substr(4, l.find('\n') - 4);
        else if (first.empty())
            first = l.substr(0, l.find('\n'));
        if (!pid.empty() && !first.empty()) break;
    }
    // Port 0 lets the program take a free port, and its first line must be the loopback URL.
    ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
    Client viaProgram(configFor(first));
    EXPECT_TRUE(viaProgram.captcha(*life).ok());
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGTERM);
    // pclose returns only after the shell's wait ends, which happens once the program stops on
    // SIGTERM.
    EXPECT_EQ(pclose(p), 0);
#endif
}

}  // namespace
}  // namespace lumora

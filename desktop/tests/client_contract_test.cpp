// Lumora's client against the gateway simulator, endpoint by endpoint: image tasks, edits
// with URLs and files, synchronous images, videos, result downloads and the relay, gateway
// media, desktop downloads, and the simulator's faults. Answers are decoded with the strict
// readers, so a wrong wire type on either side fails here.
#include <openssl/sha.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "client_test_support.h"

namespace lumora {
namespace {

using lumora::testing::configFor;
using lumora::testing::DemoCreds;
using lumora::testing::demoCreds;
using lumora::testing::freshSim;
using lumora::testing::logged;
using std::chrono::milliseconds;

// Hex SHA-256 of the bytes through OpenSSL's one-shot call: each of the 32 digest bytes becomes
// two lowercase hex digits, so the result is 64 characters long. It is compared against the sha256
// fields of the download manifests.
std::string sha256(const std::string& bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    std::string out;
    char hex[3];
    for (unsigned char c : md) {
        // The buffer holds two digits plus the terminator, and "%02x" keeps the leading zero, so
        // byte 0x0a gives "0a" and not "a".
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// PNG width and height from the IHDR chunk.
std::pair<int, int> pngSize(const std::string& b) {
    // The bytes at offsets 1 to 3 of a PNG signature spell PNG. Width and height sit in the IHDR
    // chunk after the 8-byte signature, the 4-byte length and the 4-byte type, so 24 bytes are
    // needed. Anything shorter or not a PNG gives {0, 0}, which no expected size equals.
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
    // Big-endian 32-bit read at offset i, for example bytes 00 00 04 00 give 1024.
    auto be = [&](size_t i) {
        return (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
               (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    };
    // Offset 16 holds the width and offset 20 the height, so a 1024x576 picture gives {1024, 576}.
    return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

// The task fields the tests check: results counts the entries of data, and url is taken from the
// first entry only.
struct ImageTaskWire {
    std::string id, status, error, url;
    size_t results = 0;
};

// imageTask exactly as the client will read it.
Result<ImageTaskWire> decodeTask(const json& v) {
    ImageTaskWire t;
    std::string phase;
    // phase is read only so that a wrongly typed phase still fails the decode, and its value is
    // dropped. error() ends the chain with the first reading error, if there was one.
    Error e = FieldReader(v).str("id", t.id).str("status", t.status).str("phase", phase).str("error", t.error).error();
    if (e) return Result<ImageTaskWire>::fail(e);
    // data may be absent, which leaves results at 0. When present it must be a list. Only the
    // first entry's url and b64_json are type-checked, so with two results the second one is never
    // looked at.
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

// Decodes a video job. A present error member must be an object whose message is a string, and
// hasError records that it was there.
Result<VideoWire> decodeVideo(const json& v) {
    VideoWire j;
    Error e = FieldReader(v).str("id", j.id).str("status", j.status).str("url", j.url).number("progress", j.progress).error();
    if (e) return Result<VideoWire>::fail(e);
    if (const json* err = memberCI(v, "error")) {
        if (!err->is_object()) return Result<VideoWire>::fail(Error::of("error is not an object"));
        j.hasError = true;
        if (Error e2 = readString(*err, "message", j.errorMessage)) return Result<VideoWire>::fail(e2);
    }
    return {j, {}};
}

class ContractTest : public ::testing::Test {
protected:
    // freshSim gives the shared simulator. The client is built with the demo token and key. The
    // request log is cleared last, so the requests made while getting the credentials never show
    // up in logged() or requests().
    void SetUp() override {
        sim_ = &freshSim();
        creds_ = demoCreds(*sim_);
        client_ = std::make_unique<Client>(configFor(sim_->url(), creds_.token, creds_.key));
        sim_->clearRequests();
    }

    // slow picks client_->slow() instead of client_->http(). The synchronous image and video posts
    // here pass true.
    Result<json> postJSON(const std::string& path, const json& body, bool slow = false) {
        return client_->doJSON(*life_, slow ? client_->slow() : client_->http(),
                               client_->apiRequest(client_->creds(), "POST", path, Credential::APIKey, &body));
    }
    Result<json> postForm(const std::string& path, const MultipartForm& form, bool slow = false) {
        return client_->doJSON(*life_, slow ? client_->slow() : client_->http(),
                               client_->apiFormRequest(client_->creds(), "POST", path, Credential::APIKey, form));
    }
    Result<json> getKey(const std::string& path) {
        return client_->doJSON(*life_, client_->http(), client_->apiRequest(client_->creds(), "GET", path, Credential::APIKey));
    }
    // A download as the result fetch will make it: the key only on the gateway's own host.
    struct Fetched {
        int status = 0;
        std::string body, contentType;
        Error err;
    };
    // The key goes in an Authorization header only when withKey is set. Storage URLs are fetched
    // without it, and the relay, video content and gateway-hosted media are fetched with it.
    Fetched fetch(const std::string& url, bool withKey) {
        HttpRequest req;
        req.url = url;
        if (withKey) req.credentials.push_back({"Authorization", "Bearer " + creds_.key});
        Fetched out;
        auto opened = client_->slow().open(req, *life_);
        if (!opened.ok()) {
            out.err = opened.err;
            return out;
        }
        out.status = opened.value->status();
        out.contentType = opened.value->header("Content-Type");
        // The body is capped at 256u << 20 = 268,435,456 bytes. body.value is kept even when
        // reading failed, so a cut download still shows what arrived.
        auto body = opened.value->readAll(256u << 20);
        if (!body.ok()) out.err = body.err;
        out.body = body.value;
        return out;
    }
    // Polls by the client's own task id up to 100 times, 50 ms apart, until the status is success,
    // error or canceled. An empty items list or a failed request stops early and leads to the
    // failure below.
    ImageTaskWire pollUntilSettled(const std::string& clientId) {
        for (int i = 0; i < 100; ++i) {
            auto r = getKey("/api/image-tasks?ids=" + queryEscape(clientId));
            EXPECT_TRUE(r.ok()) << r.err.text();
            if (!r.ok()) break;
            EXPECT_TRUE(r.value["missing_ids"].is_array());
            // An empty items list ends the loop here rather than indexing items[0].
            if (r.value["items"].empty()) break;
            auto t = decodeTask(r.value["items"][0]);
            EXPECT_TRUE(t.ok()) << t.err.text();
            if (t.value.status == "success" || t.value.status == "error" || t.value.status == "canceled") return t.value;
            std::this_thread::sleep_for(milliseconds(50));
        }
        ADD_FAILURE() << "task " << clientId << " did not settle";
        // A default wire with an empty status is returned on timeout, so the caller's status
        // checks fail as well.
        return {};
    }
    VideoWire pollVideo(const std::string& id) {
        // Up to 300 polls 50 ms apart, about 15 s plus request time. Only completed and failed end
        // it.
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
    // The recorded failure is the only sign of a failed balance call. The value is returned either
    // way.
    double balance() {
        auto b = client_->balance(*life_);
        EXPECT_TRUE(b.ok()) << b.err.text();
        return b.value;
    }

    sim::GatewaySim* sim_ = nullptr;
    DemoCreds creds_;
    std::unique_ptr<Client> client_;
    LifetimePtr life_ = Lifetime::make();
};

// Asynchronous generation from end to end: the charge on creation, polling by the client id, a
// signed storage URL, a direct keyless download, and the same bytes through the relay with the
// key.
TEST_F(ContractTest, ImageTaskCreatePollDownloadAndRelay) {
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
    // The id in the create answer must differ from client_task_id, while polling still works by
    // client_task_id.
    EXPECT_NE(task.value.id, "lmr-0123456789abcdef01234567");  // the gateway's own id
    // The balance has already dropped by exactly 4 when creation returns, before the task settles.
    EXPECT_DOUBLE_EQ(balance(), before - 4);

    auto done = pollUntilSettled("lmr-0123456789abcdef01234567");
    ASSERT_EQ(done.status, "success");
    ASSERT_EQ(done.results, 1u);
    auto url = parseURL(done.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port, sim_->storagePort());
    EXPECT_NE(url->query.find("sig="), std::string::npos);
    EXPECT_NE(url->query.find("exp="), std::string::npos);
    // The last four characters of the path: the transparent lumo-image-2 result is a PNG.
    EXPECT_EQ(url->path.substr(url->path.size() - 4), ".png");

    auto direct = fetch(done.url, false);
    ASSERT_FALSE(direct.err) << direct.err.text();
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.contentType, "image/png");
    EXPECT_EQ(pngSize(direct.body), std::make_pair(1024, 576));
    // Byte 24 is the bit depth and byte 25 the colour type. 6 means RGBA, which the transparent
    // request asks for.
    EXPECT_EQ(static_cast<unsigned char>(direct.body[25]), 6);  // colour type RGBA: transparent
    // This is taken before the relay fetch, so the single hit is the direct keyless download,
    // logged on the storage side with no Authorization header.
    auto storageHits = logged(*sim_, url->path);
    ASSERT_EQ(storageHits.size(), 1u);
    EXPECT_EQ(storageHits[0]["side"], "storage");
    EXPECT_EQ(storageHits[0]["authorization"], "absent");

    auto relayed = fetch(sim_->url() + "/v1/image-relay?u=" + queryEscape(done.url), true);
    ASSERT_FALSE(relayed.err);
    EXPECT_EQ(relayed.status, 200);
    EXPECT_EQ(relayed.body, direct.body);

    // Every gateway-side request uses the API key. All of them except the relay also carry the
    // desktop/1.6.19 client header.
    for (const auto& e : sim_->requests()) {
        if (e["side"] == "storage") continue;
        EXPECT_EQ(e["credential"], "api-key") << e.dump();
        if (e["path"] != "/v1/image-relay") {
            EXPECT_EQ(e["x_client"], "desktop/1.6.19") << e.dump();
        }
    }
    // The last poll's query must be exactly ids= followed by the client id, with nothing else
    // added.
    EXPECT_EQ(logged(*sim_, "/api/image-tasks").back()["query"], "ids=lmr-0123456789abcdef01234567");

    // Another prompt gives another picture.
    body["client_task_id"] = "lmr-other";
    body["prompt"] = "一只黑猫";
    ASSERT_TRUE(postJSON("/api/image-tasks/generations", body).ok());
    auto other = pollUntilSettled("lmr-other");
    // A different prompt must give different picture bytes.
    EXPECT_NE(fetch(other.url, false).body, direct.body);
}

TEST_F(ContractTest, EditTasksWithSignedURLsOrFiles) {
    ASSERT_TRUE(postJSON("/api/image-tasks/generations",
                         {{"client_task_id", "lmr-ref"}, {"model", "nano-banana-2"}, {"prompt", "p"}, {"size", "1024x1024"}, {"resolution", "1K"}})
                    .ok());
    auto ref = pollUntilSettled("lmr-ref");
    ASSERT_EQ(ref.status, "success");
    // The four characters before '?' are the path's extension: this model's results are JPEGs.
    EXPECT_EQ(ref.url.substr(ref.url.find('?') - 4, 4), ".jpg");
    const std::string refBytes = fetch(ref.url, false).body;

    MultipartForm byURL;
    // The first std::pair sets the element type of the list. The fields are added in this order,
    // and the logged part order below must match it exactly, with image_url[] last.
    for (auto [k, v] : {std::pair{"client_task_id", "lmr-edit-url"}, {"model", "lumo-image-2"}, {"prompt", "edit"},
                        {"size", "1024x768"}, {"resolution", "1K"}, {"transparent", "1"}})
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

    // With url_edit_400 set, the same form must come back as a 400 error.
    sim_->setFaults(json{{"url_edit_400", true}});
    auto refused = postForm("/api/image-tasks/edits", byURL);
    EXPECT_EQ(refused.err.status(), 400);

    MultipartForm byFile;
    for (auto [k, v] : {std::pair{"client_task_id", "lmr-edit-file"}, {"model", "lumo-image-2"}, {"prompt", "edit"},
                        {"size", "1024x768"}, {"resolution", "1K"}})
        byFile.addField(k, v);
    // This file name has non-ASCII characters and a double quote in it, and both files go under
    // the same repeated image[] name.
    byFile.addFile("image[]", "参考\"1\".jpg", refBytes);
    byFile.addFile("image[]", "ref2.jpg", refBytes);
    auto viaFile = postForm("/api/image-tasks/edits", byFile);
    ASSERT_TRUE(viaFile.ok()) << viaFile.err.text();
    auto files = logged(*sim_, "/api/image-tasks/edits").back()["form"];
    // 5 text fields plus 2 files give 7 parts. The files are at indices 5 and 6, and the first is
    // logged as application/octet-stream with the reference's exact size.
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
    // Bytes that are not a picture, under a .png name, must be refused with 400.
    EXPECT_EQ(postForm("/api/image-tasks/edits", junk).err.status(), 400);
}

TEST_F(ContractTest, CancelAndTaskStates) {
    const double before = balance();
    // task_never_settles keeps the task running so that it can be cancelled. The lumo-flash 2K
    // request costs 1.5, taken at creation.
    sim_->setFaults(json{{"task_never_settles", true}});
    ASSERT_TRUE(postJSON("/api/image-tasks/generations",
                         {{"client_task_id", "lmr-stuck"}, {"model", "lumo-flash"}, {"prompt", "p"}, {"size", "1024x1024"}, {"resolution", "2K"}})
                    .ok());
    EXPECT_DOUBLE_EQ(balance(), before - 1.5);
    std::this_thread::sleep_for(milliseconds(300));
    auto polled = getKey("/api/image-tasks?ids=lmr-stuck");
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(polled.value["items"][0]["status"], "running");
    const json cancel{{"ids", {"lmr-stuck"}}};
    // doDiscard returns an Error, so false here means the cancel call succeeded. The logged JSON
    // body must equal the cancel object exactly.
    ASSERT_FALSE(client_->doDiscard(*life_, client_->http(),
                                    client_->apiRequest(client_->creds(), "POST", "/api/image-tasks/cancel",
                                                        Credential::APIKey, &cancel)));
    EXPECT_EQ(logged(*sim_, "/api/image-tasks/cancel").back()["json"], cancel);
    EXPECT_EQ(pollUntilSettled("lmr-stuck").status, "canceled");
    // After cancelling, the balance is back to what it was before creation.
    EXPECT_DOUBLE_EQ(balance(), before);  // refunded

    struct Case {
        json faults;
        const char* status;
        const char* error;
        size_t results;
    };
    // Each row is a fault set and the status, error text and result count the poll must then
    // decode. The error text keeps its leading and trailing spaces, so any trimming on the way
    // shows up as a mismatch. success_no_url still counts one result.
    const Case cases[] = {
        {json{{"task_settled_on_create", true}}, "success", "", 1},
        {json{{"task_outcome", "error"}, {"task_error", "  上游拒绝了这个提示词 "}}, "error", "  上游拒绝了这个提示词 ", 0},
        {json{{"task_outcome", "error"}}, "error", "", 0},
        {json{{"task_outcome", "canceled"}}, "canceled", "", 0},
        {json{{"task_outcome", "success_empty"}}, "success", "", 0},
        {json{{"task_outcome", "success_no_url"}}, "success", "", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Faults are reset before each case so that one row's fault cannot leak into the next. Ids
        // lmr-case-0, lmr-case-1 and so on keep the tasks apart.
        sim_->resetFaults();
        sim_->setFaults(c.faults);
        std::string id = "lmr-case-" + std::to_string(n++);
        auto created = postJSON("/api/image-tasks/generations",
                                {{"client_task_id", id}, {"model", "lumo-image-2"}, {"prompt", "p"}, {"size", "512x512"}, {"resolution", "1K"}});
        ASSERT_TRUE(created.ok()) << created.err.text();
        // With task_settled_on_create, the create answer itself already says success before any
        // poll.
        if (c.faults.contains("task_settled_on_create")) {
            EXPECT_EQ(created.value["status"], "success");
        }
        auto t = pollUntilSettled(id);
        EXPECT_EQ(t.status, c.status) << c.faults.dump();
        EXPECT_EQ(t.error, c.error) << c.faults.dump();
        EXPECT_EQ(t.results, c.results) << c.faults.dump();
    }

    sim_->resetFaults();
    // poll_empty_items makes a poll of a known id answer with no items, which must still parse as
    // a successful answer.
    sim_->setFaults(json{{"poll_empty_items", true}});
    auto empty = getKey("/api/image-tasks?ids=lmr-case-0");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value["items"].empty());
    // Passing null for poll_empty_items turns it off in the same patch, as with the other null
    // values in these tests. The create answer then leaves out id entirely.
    sim_->setFaults(json{{"poll_empty_items", nullptr}, {"task_create_without_id", true}});
    auto noID = postJSON("/api/image-tasks/generations",
                         {{"client_task_id", "lmr-noid"}, {"model", "lumo-image-2"}, {"prompt", "p"}, {"resolution", "1K"}});
    ASSERT_TRUE(noID.ok());
    EXPECT_FALSE(noID.value.contains("id"));
}

TEST_F(ContractTest, TaskEndpointRefusalsAndCreditShortage) {
    const json body{{"client_task_id", "lmr-x"}, {"model", "lumo-image-2"}, {"prompt", "p"}, {"size", "1024x1024"}, {"resolution", "4K"}};
    // Each refusal status, 404 and then 405, must reach the caller unchanged from both the create
    // endpoint and the poll endpoint.
    for (int status : {404, 405}) {
        sim_->setFaults(json{{"task_endpoints", status}});
        EXPECT_EQ(postJSON("/api/image-tasks/generations", body).err.status(), status);
        EXPECT_EQ(getKey("/api/image-tasks?ids=lmr-x").err.status(), status);
    }
    sim_->setFaults(json{{"task_endpoints", nullptr}, {"insufficient_credits", true}});
    auto poor = postJSON("/api/image-tasks/generations", body);
    // insufficient_credits gives 402. The same error text must come from the task, synchronous
    // image and video endpoints alike.
    EXPECT_EQ(poor.err.status(), 402);
    EXPECT_EQ(poor.err.text(), "积分不足");
    auto poorSync = postJSON("/v1/images/generations",
                             {{"model", "lumo-image-2"}, {"prompt", "p"}, {"n", 1}, {"size", "64x64"}, {"resolution", "1K"}, {"response_format", "url"}},
                             true);
    EXPECT_EQ(poorSync.err.text(), "积分不足");
    auto poorVideo = postJSON("/v1/videos", {{"model", "lumo-video-1"}, {"prompt", "p"}, {"seconds", "5s"}, {"size", "1280x720"}}, true);
    EXPECT_EQ(poorVideo.err.text(), "积分不足");

    // Without a key every media endpoint refuses.
    Client keyless(configFor(sim_->url(), creds_.token, ""));
    auto r = keyless.doJSON(*life_, keyless.http(),
                            keyless.apiRequest(keyless.creds(), "GET", "/api/image-tasks?ids=a", Credential::APIKey));
    EXPECT_EQ(r.err.status(), 401);
}

// Synchronous images: lumo-flash returns WebP, a transparent background on lumo-image-2 returns
// PNG, an edit from an uploaded WebP keeps the requested size, and an empty data list still counts
// as success.
TEST_F(ContractTest, SynchronousImages) {
    json body{{"model", "lumo-flash"}, {"prompt", "sync"}, {"n", 1}, {"size", "640x360"}, {"resolution", "1K"}, {"response_format", "url"}};
    auto plain = postJSON("/v1/images/generations", body, true);
    ASSERT_TRUE(plain.ok()) << plain.err.text();
    ASSERT_TRUE(plain.value["data"].is_array());
    std::string url, revised, b64;
    ASSERT_FALSE(FieldReader(plain.value["data"][0]).str("url", url).str("revised_prompt", revised).str("b64_json", b64).error());
    auto got = fetch(url, false);
    EXPECT_EQ(got.contentType, "image/webp");
    // A WebP file starts RIFF, a 4-byte size, then WEBP at offsets 8 to 11.
    EXPECT_EQ(got.body.substr(8, 4), "WEBP");

    body["background"] = "transparent";
    body["model"] = "lumo-image-2";
    auto transparent = postJSON("/v1/images/generations", body, true);
    ASSERT_TRUE(transparent.ok());
    EXPECT_EQ(fetch(transparent.value["data"][0]["url"], false).contentType, "image/png");

    MultipartForm form;
    for (auto [k, v] : {std::pair{"model", "lumo-image-2"}, {"prompt", "edit"}, {"n", "1"}, {"size", "512x512"},
                        {"resolution", "1K"}, {"response_format", "url"}})
        form.addField(k, v);
    form.addFile("image[]", "ref.webp", got.body);
    auto edited = postForm("/v1/images/edits", form, true);
    ASSERT_TRUE(edited.ok()) << edited.err.text();
    // Editing with a 512x512 size gives a PNG of exactly that size, read from its IHDR.
    EXPECT_EQ(pngSize(fetch(edited.value["data"][0]["url"], false).body), std::make_pair(512, 512));

    sim_->setFaults(json{{"sync_empty_data", true}});
    auto empty = postJSON("/v1/images/generations", body, true);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value["data"].empty());
}

// Video jobs: create, poll to completed at progress 100, fetch the content with the key and from
// the result URL without it, and check the reference rule, failure, refund and unknown-job cases.
TEST_F(ContractTest, VideoJobsAndContent) {
    auto created = postJSON("/v1/videos", {{"model", "lumo-video-1"}, {"prompt", "海浪"}, {"seconds", "5s"}, {"size", "640x360"}}, true);
    ASSERT_TRUE(created.ok()) << created.err.text();
    auto job = decodeVideo(created.value);
    ASSERT_TRUE(job.ok()) << job.err.text();
    ASSERT_FALSE(job.value.id.empty());
    EXPECT_FALSE(job.value.hasError);  // null error
    auto done = pollVideo(job.value.id);
    ASSERT_EQ(done.status, "completed") << done.errorMessage;
    EXPECT_DOUBLE_EQ(done.progress, 100);

    auto content = fetch(sim_->url() + "/v1/videos/" + pathEscape(job.value.id) + "/content", true);
    ASSERT_FALSE(content.err) << content.err.text();
    EXPECT_EQ(content.status, 200);
    // MP4 data begins with a 4-byte box size followed by ftyp.
    EXPECT_EQ(content.body.substr(4, 4), "ftyp");
    EXPECT_EQ(fetch(done.url, false).body, content.body);

    MultipartForm form;
    for (auto [k, v] : {std::pair{"model", "lumo-video-firstframe"}, {"prompt", "p"}, {"seconds", "5s"}, {"size", "720x1280"}})
        form.addField(k, v);
    // The first-frame model refuses a form that has no input_reference[] part.
    auto needsRef = postForm("/v1/videos", form, true);
    EXPECT_EQ(needsRef.err.status(), 400);
    auto pic = postJSON("/v1/images/generations",
                        {{"model", "lumo-image-2"}, {"prompt", "frame"}, {"n", 1}, {"size", "90x160"}, {"resolution", "1K"}, {"response_format", "url"}},
                        true);
    ASSERT_TRUE(pic.ok());
    form.addFile("input_reference[]", "frame.png", fetch(pic.value["data"][0]["url"], false).body);
    auto withRef = postForm("/v1/videos", form, true);
    ASSERT_TRUE(withRef.ok()) << withRef.err.text();
    auto order = logged(*sim_, "/v1/videos", "POST").back()["form"];
    // The four text fields come first, so the reference file is part 4.
    EXPECT_EQ(order[4]["name"], "input_reference[]");

    const double before = balance();
    // video_fail makes the job fail with that message, and video_url_empty leaves the URL empty.
    // The balance is compared after polling.
    sim_->setFaults(json{{"video_fail", "视频生成失败：内容不合规"}, {"video_url_empty", true}});
    auto failing = postJSON("/v1/videos", {{"model", "lumo-video-1"}, {"prompt", "p"}, {"seconds", "10s"}, {"size", "1920x1080"}}, true);
    ASSERT_TRUE(failing.ok());
    auto failed = pollVideo(failing.value["id"]);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.errorMessage, "视频生成失败：内容不合规");
    EXPECT_DOUBLE_EQ(balance(), before);  // charged 85, refunded
    EXPECT_EQ(getKey("/v1/videos/no-such-job").err.status(), 404);
}

// Storage faults as seen by a direct download, and the relay's rule on which origins it may fetch
// from.
TEST_F(ContractTest, StorageFaultsAndTheRelayRule) {
    auto made = postJSON("/v1/images/generations",
                         {{"model", "lumo-image-2"}, {"prompt", "s"}, {"n", 1}, {"size", "256x256"}, {"resolution", "1K"}, {"response_format", "url"}},
                         true);
    ASSERT_TRUE(made.ok());
    const std::string url = made.value["data"][0]["url"];
    const std::string relay = sim_->url() + "/v1/image-relay?u=" + queryEscape(url);

    // A 403 storage fault shows up on the direct download, while the relay answers 200 for the
    // same file.
    sim_->setFaults(json{{"storage", {{"status", 403}}}});
    EXPECT_EQ(fetch(url, false).status, 403);
    EXPECT_EQ(fetch(relay, true).status, 200);

    // times = 2 limits the fault to two answers, so the third download succeeds.
    sim_->setFaults(json{{"storage", {{"status", 503}, {"times", 2}}}});
    EXPECT_EQ(fetch(url, false).status, 503);
    EXPECT_EQ(fetch(url, false).status, 503);
    EXPECT_EQ(fetch(url, false).status, 200);

    sim_->setFaults(json{{"storage", nullptr}, {"truncate_downloads", true}});
    auto cut = fetch(url, false);
    // A download cut short is reported through err, not through the status.
    EXPECT_TRUE(cut.err);  // the connection ends before the announced length

    sim_->setFaults(json{{"truncate_downloads", nullptr}});
    std::string tampered = url;
    // Changing the last character of the signed URL, a to b or anything else to a, must make
    // storage refuse it with 403.
    tampered[tampered.size() - 1] = tampered.back() == 'a' ? 'b' : 'a';
    EXPECT_EQ(fetch(tampered, false).status, 403);

    // The relay fetches from the storage origin only.
    for (const std::string& u : {std::string("http://example.com/files/x.png"), std::string("file:///etc/passwd"),
                                sim_->url() + "/v1/balance", "http://localhost:" + std::to_string(sim_->storagePort()) + "/files/x"}) {
        auto r = fetch(sim_->url() + "/v1/image-relay?u=" + queryEscape(u), true);
        EXPECT_EQ(r.status, 403) << u;
    }
    // The relay asks for the key: the genuine signed URL without it gives 401.
    EXPECT_EQ(fetch(relay, false).status, 401);
}

TEST_F(ContractTest, MediaOnTheGatewayHostTakeTheKeyOrTheSessionCookie) {
    // result_host gateway puts the results on the gateway's own host and port. There they need the
    // key or the session cookie, and with neither the answer is 401.
    sim_->setFaults(json{{"result_host", "gateway"}});
    auto made = postJSON("/v1/images/generations",
                         {{"model", "lumo-image-2"}, {"prompt", "g"}, {"n", 1}, {"size", "128x128"}, {"resolution", "1K"}, {"response_format", "url"}},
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
    // The log keeps cookie names only, and the session cookie is the single one sent.
    EXPECT_EQ(logged(*sim_, u->path).back()["cookies"], json::array({"sable_session"}));
}

TEST_F(ContractTest, DesktopDownloads) {
    // Fetches a manifest through the plain http() transport with no credentials, reads at most 64
    // KiB and parses it as JSON.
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
    ASSERT_FALSE(FieldReader(latest.value).str("version", version).str("url", url).str("sha256", digest).str("notes", notes).error());
    EXPECT_EQ(version, "1.6.19");
    // The manifest's url is resolved against the simulator's base URL and must stay on the same
    // host and port. The file it names must hash to the manifest's sha256.
    auto resolved = resolveURL(*parseURL(sim_->url()), url);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(sameHostPort(*resolved, *parseURL(sim_->url())));
    auto update = fetch(resolved->full, false);
    EXPECT_EQ(sha256(update.body), digest);

    auto ff = manifest("ffmpeg.json");
    ASSERT_TRUE(ff.ok());
    std::string ffDigest;
    int64_t size = 0;
    ASSERT_FALSE(FieldReader(ff.value).str("sha256", ffDigest).integer("size", size).error());
    auto exe = fetch(sim_->url() + "/assets/desktop/ffmpeg.exe", false);
    // The ffmpeg download must match both the declared size and the digest.
    EXPECT_EQ(static_cast<int64_t>(exe.body.size()), size);
    EXPECT_EQ(sha256(exe.body), ffDigest);
    // None of these requests went through apiRequest, so the whole log since SetUp must have no
    // Authorization header and no client header.
    for (const auto& e : sim_->requests()) {
        EXPECT_EQ(e["authorization"], "absent");
        EXPECT_TRUE(e["x_client"].is_null());
    }

    // One patch sets both faults: a byte-order mark in front of a 1.7.0 manifest, and a 404 for
    // the ffmpeg manifest.
    sim_->setFaults(json{{"update_manifest", {{"bom", true}, {"version", "1.7.0"}}}, {"ffmpeg_manifest", {{"status", 404}}}});
    auto bom = manifest("latest.json");
    ASSERT_TRUE(bom.ok());  // parseJSON skips the mark, as the update check does
    EXPECT_EQ(bom.value["version"], "1.7.0");
    HttpRequest req;
    req.url = sim_->url() + "/assets/desktop/ffmpeg.json";
    EXPECT_EQ(client_->http().open(req, *life_).value->status(), 404);
}

TEST_F(ContractTest, SimulatorRedirectsKeepTheTokenOnlyOnSubdomains) {
    // The client is pointed at the name localhost so that the redirect tests can tell a subdomain
    // of that name apart from another host.
    const std::string base = "http://localhost:" + std::to_string(sim_->port());
    Client byName(configFor(base, creds_.token, creds_.key));
    sim_->setFaults(json{{"redirect", {{"/admin/api/auth/me", "subdomain"}}}});
    auto me = byName.me(*life_);
    ASSERT_TRUE(me.ok()) << me.err.text();
    auto hits = logged(*sim_, "/admin/api/auth/me");
    // A redirect to a subdomain gives two hits: the first answered 307, the second on
    // sub.localhost still carrying the token.
    ASSERT_EQ(hits.size(), 2u);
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

TEST(Simulator, ControlEndpointAndCommandLine) {
    auto& s = freshSim();
    Client c(configFor(s.url()));
    auto life = Lifetime::make();
    // Fault control goes through the simulator's own endpoint with no credential. fail_rate 1.0
    // turns the balance call into a 500.
    json patch{{"fail_rate", 1.0}};
    auto set = c.doJSON(*life, c.http(), c.apiRequest(c.creds(), "POST", "/__sim/faults", Credential::None, &patch));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(c.balance(*life).err.status(), 500);
    s.resetFaults();
    // After the reset the balance call reaches the real check, and this client has no credentials,
    // so the answer is 401.
    EXPECT_EQ(c.balance(*life).err.status(), 401);
    auto log = c.doJSON(*life, c.http(), c.apiRequest(c.creds(), "GET", "/__sim/requests", Credential::None));
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(log.value["requests"].size(), 2u);  // control requests are not logged
    // The second logged request is the second balance call.
    EXPECT_EQ(log.value["requests"][1]["path"], "/v1/balance");

#ifdef LUMORA_SIM_BIN
    // The program prints its URL first and stops on SIGTERM.
    FILE* p = popen(LUMORA_SIM_BIN " --port 0 --seed 7 & echo pid=$!; wait", "r");
    ASSERT_TRUE(p);
    char line[256] = {0};
    std::string pid, first;
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // The id runs from after pid= to the newline. Any other line counts as the simulator's
        // first line only when none was seen before.
        if (l.rfind("pid=", 0) == 0) pid = l.substr(4, l.find('\n') - 4);
        else if (first.empty()) first = l.substr(0, l.find('\n'));
        if (!pid.empty() && !first.empty()) break;
    }
    ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << first;
    // The first line, without its newline, is used directly as the base URL. A successful captcha
    // call shows that the printed address serves requests.
    Client viaProgram(configFor(first));
    EXPECT_TRUE(viaProgram.captcha(*life).ok());
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGTERM);
    // SIGTERM goes to the simulator's own id. pclose then waits for the shell and gives its
    // status, which must be 0.
    EXPECT_EQ(pclose(p), 0);
#endif
}

}  // namespace
}  // namespace lumora

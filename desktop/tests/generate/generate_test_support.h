#pragma once
// Helpers of the generation tests: a generator wired to the in-process simulator, a test clock
// that can let real time pass while its own time races ahead, and small readers of the
// simulator's request log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "tests/gateway/client_test_support.h"
#include "generate/generate.h"
#include "pictures/imagecodec.h"
#include "tests/test_support.h"

namespace lumora::testing {

// Sleeping advances the fake time at once; with a step, each sleep also waits that much real
// time (still ended by the lifetime), so work in the simulator can finish meanwhile.
class SteppingClock : public FakeClock {
public:
    explicit SteppingClock(std::chrono::milliseconds step = std::chrono::milliseconds(0)) : step_(step) {}
    bool sleepFor(std::chrono::milliseconds d, const Lifetime& life) override {
        if (step_.count() > 0 && life.waitFor(std::min(step_, d))) return false;
        return FakeClock::sleepFor(d, life);
    }

private:
    std::chrono::milliseconds step_;
};

inline std::vector<std::string> regularFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The form parts of a logged request with this name: values for text fields, file names for
// file parts.
inline std::vector<std::string> formValues(const json& entry, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& p : entry.value("form", json::array()))
        if (p.value("name", "") == name && !p.contains("filename")) out.push_back(p.value("value", ""));
    return out;
}
inline std::vector<std::string> formFiles(const json& entry, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& p : entry.value("form", json::array()))
        if (p.value("name", "") == name && p.contains("filename")) out.push_back(p.value("filename", ""));
    return out;
}

// Waits (real time, at most 10 s) until the simulator has logged a request for the path.
inline bool waitForLogged(const sim::GatewaySim& s, const std::string& path, const std::string& method = "") {
    for (int i = 0; i < 1000; ++i) {
        if (!logged(s, path, method).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A small PNG file for references.
inline void writePNG(const std::string& path, int w = 16, int h = 16) {
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.pixels.assign(img.stride() * h, 90);
    spit(path, encodePNG(img).value);
}

class GenerateTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = &freshSim();
        creds_ = demoCreds(*sim_);
        client_ = std::make_unique<Client>(configFor(sim_->url(), creds_.token, creds_.key));
        std::filesystem::create_directories(dir_ / "data");
        lib_ = std::make_unique<LibIndex>(dir_ / "data/library.json");
        sim_->clearRequests();
    }

    // A generator on the given clock (the fixture's fake clock by default).
    Generator& gen(Clock* clock = nullptr) {
        GeneratorDeps d;
        d.client = client_.get();
        d.lib = lib_.get();
        d.clock = clock ? clock : &clock_;
        d.dirs = &dirs_;
        d.downloadDir = [this] { return downloadDir(); };
        d.writeRecipe = [this] { return writeRecipe_; };
        d.lifetime = [this] { return life_; };
        gen_ = std::make_unique<Generator>(d);
        return *gen_;
    }

    std::string downloadDir() const { return dir_ / "dl"; }

    static GenerateRequest image(const std::string& prompt) {
        GenerateRequest r;
        r.kind = "image";
        r.model = "lumo-image-2";
        r.prompt = prompt;
        r.ratio = "1:1";
        r.resolution = "1K";
        return r;
    }

    // The client_task_id of the first task creation in the log.
    std::string loggedTaskID(const std::string& path = "/api/image-tasks/generations") {
        auto created = logged(*sim_, path, "POST");
        if (created.empty()) return {};
        if (created[0].contains("json")) return created[0]["json"].value("client_task_id", "");
        auto v = formValues(created[0], "client_task_id");
        return v.empty() ? std::string() : v[0];
    }

    sim::GatewaySim* sim_ = nullptr;
    DemoCreds creds_;
    TempDir dir_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<LibIndex> lib_;
    SteppingClock clock_;
    PathSet dirs_;
    LifetimePtr life_ = Lifetime::make();
    bool writeRecipe_ = true;  // the setting "在文件里写入生成参数", on by default
    std::unique_ptr<Generator> gen_;
};

}  // namespace lumora::testing

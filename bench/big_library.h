#pragma once
// A large library index as the benchmarks use it: `n` entries in the download folder `dl`
// (dated folders, a tenth videos, some sets), newest first as the program keeps them.
#include <algorithm>
#include <string>
#include <vector>

#include "library/libindex.h"

inline std::vector<lumora::LibEntry> bigLibrary(const std::string& dl, int n) {
    std::vector<lumora::LibEntry> entries;
    for (int i = 0; i < n; ++i) {
        lumora::LibEntry e;
        e.id = "loc_17" + std::to_string(1000000000000000 + i);
        e.ts = 1700000000 + i;
        e.kind = i % 10 == 0 ? "video" : "image";
        e.model = "model-" + std::to_string(i % 7);
        e.prompt = "一只在窗台上晒太阳的橘猫, golden hour, 35mm, prompt number " + std::to_string(i);
        e.ratio = "16:9";
        e.resolution = "2K";
        e.path = dl + "/2025-01-" + std::to_string(10 + i % 20) + "/" + std::to_string(100000 + i) + "_猫.png";
        e.url = "https://gw.example.com/r/" + std::to_string(i) + ".png?sig=abcdef&exp=1800000000";
        if (i % 50 == 0) e.group = "group " + std::to_string(i % 13);
        entries.push_back(std::move(e));
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

#pragma once
// Small timing helpers the native benchmarks share.
#include <algorithm>
#include <chrono>
#include <vector>

namespace lumora::bench {

using Steady = std::chrono::steady_clock;

inline double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }
inline double msSince(Steady::time_point t0) {
    return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}
// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace lumora::bench

#pragma once
// A real executable of this machine padded with pseudo-random bytes to a size: it still runs
// (an ELF ignores what follows its sections), and its digest is not one a cache could know.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace lumora::bench {

inline void writePaddedElf(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t mib) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::ofstream out(to, std::ios::binary | std::ios::app);
    std::mt19937_64 rnd(42);
    std::vector<uint64_t> block(1 << 16);
    for (uint64_t written = std::filesystem::file_size(to); written < mib << 20; written += block.size() * 8) {
        for (auto& w : block) w = rnd();
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
    out.close();
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

}  // namespace lumora::bench

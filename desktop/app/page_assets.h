#pragma once
// The page's built files, embedded at build time. Only the executable links the table; the
// server takes it as a parameter so tests can serve a page of their own.
#include <cstddef>
#include <span>
#include <string_view>

namespace lumora {

struct PageAsset {
    const char* path;  // "/index.html", "/assets/index-abc.js"
    const char* data;
    std::size_t size;
};

std::span<const PageAsset> pageAssets();

}  // namespace lumora

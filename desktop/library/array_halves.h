#pragma once
// A long JSON array written in two halves at once (the library answer holds tens of thousands
// of rows). Exceptions behave as in a plain loop: whichever half throws, the other is finished
// or joined first and the exception reaches the caller; the process never ends over it.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace lumora {

// Writes items [0, n) as one JSON array; `writeOne(i, out, scratch)` appends item i. Each half
// has its own `Scratch`, reused from item to item. Lists above `minSplit` items are split.
template <class Scratch, class WriteOne>
std::string writeArrayInHalves(size_t n, size_t bytesEach, const WriteOne& writeOne, size_t minSplit = 4096) {
    auto write = [&](size_t from, size_t to, std::string& out) {
        out.reserve(out.size() + (to - from) * bytesEach + 2);
        Scratch scratch;
        for (size_t i = from; i < to; ++i) {
            if (i) out += ',';
            writeOne(i, out, scratch);
        }
    };
    const size_t half = n > minSplit ? n / 2 : n;
    std::string tail;
    std::exception_ptr tailFailed;
    std::optional<std::thread> helper;
    if (half < n) {
        auto writeTail = [&] {
            try {
                write(half, n, tail);
            } catch (...) {
                tailFailed = std::current_exception();
            }
        };
        try {
            helper.emplace(writeTail);
        } catch (const std::system_error&) {
            writeTail();
        }
    }
    std::string out;
    try {
        out = "[";
        out.reserve(n * bytesEach + 2);  // room for the second half too: it is appended, not copied twice
        write(0, half, out);
    } catch (...) {
        if (helper) helper->join();
        throw;
    }
    if (helper) helper->join();
    if (tailFailed) std::rethrow_exception(tailFailed);
    out.reserve(out.size() + tail.size() + 1);
    out += tail;
    out += ']';
    return out;
}

}  // namespace lumora

#pragma once
// Errors are values. An Error carries the complete user-facing Chinese text; gateway errors
// also carry the HTTP status. A default-constructed Error means success.
#include <string>
#include <string_view>
#include <utility>

namespace lumora {

class Error {
public:
    Error() = default;

    // A failure with the given user-facing text.
    static Error of(std::string text) {
        Error e;
        e.failed_ = true;
        e.text_ = std::move(text);
        return e;
    }
    // An answered gateway request with status >= 400. The text is the gateway's own message,
    // or "请求失败 (HTTP %d)" when it gave none.
    static Error api(int status, std::string detail);

    explicit operator bool() const { return failed_; }
    bool failed() const { return failed_; }
    const std::string& text() const { return text_; }
    int status() const { return status_; }  // 0 unless a gateway error
    const std::string& detail() const { return detail_; }
    bool isApi() const { return status_ != 0; }

private:
    friend Error wrap(std::string_view prefix, const Error& inner, bool fullWidth);
    bool failed_ = false;
    std::string text_;
    int status_ = 0;
    std::string detail_;
};

// "prefix: text" (or with the full-width colon when fullWidth). The gateway status survives
// the wrap so callers further out can still test it.
Error wrap(std::string_view prefix, const Error& inner, bool fullWidth = false);

// A value together with an error; value is meaningful only when !err.
template <class T>
struct Result {
    T value{};
    Error err;
    bool ok() const { return !err; }
    static Result fail(Error e) {
        Result r;
        r.err = std::move(e);
        return r;
    }
};

}  // namespace lumora

#pragma once
// The bound object as a dispatcher: method name + JSON array of arguments -> JSON result or
// the error's text. Both shells (window and serve mode) route every page call through here.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonio.h"

namespace lumora {

struct BridgeReply {
    json result;                       // null for methods without a result
    std::optional<std::string> error;  // set: the page's call fails with this text
    std::string resultText;            // set: the result as JSON text already, sent as it stands
};

// Appends the result as the wire carries it: resultText when set, else result written compactly.
// The text is copied once, into room made for it (a large library answer is tens of MB).
void appendResultText(std::string& out, const BridgeReply& reply);

using BridgeMethod = std::function<BridgeReply(const json& args)>;

class Bridge {
public:
    // A name bound twice keeps its first method and is reported by checkNames: with the
    // bindings spread over several files, a silent overwrite would hide one of them.
    void add(std::string name, BridgeMethod fn);
    // The first name bound twice, as a start-up error naming it; empty when every name is unique.
    Error checkNames() const;
    bool has(const std::string& name) const;
    // Runs a method; `args` must be an array. Unknown names are the caller's to refuse.
    BridgeReply call(const std::string& name, const json& args) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, BridgeMethod> methods_;
    std::vector<std::string> duplicates_;
};

// Typed access to call arguments. A missing argument reads as the type's zero value (the page
// may omit trailing ones); a wrong JSON type is an error with a Chinese text. Integers follow
// the JSON reading rules (integerOf): a fraction, an exponent or a value beyond 64 bits is an
// argument error.
Error argString(const json& args, size_t i, std::string& out);
Error argInt(const json& args, size_t i, int64_t& out);
Error argStringList(const json& args, size_t i, std::vector<std::string>& out);
const json& argValue(const json& args, size_t i);  // null when absent

// Replies built from results.
BridgeReply replyError(const Error& err);  // a record together with an error delivers only the error
BridgeReply replyValue(json value);
BridgeReply replyJSONText(std::string text);  // text must be one valid JSON value
BridgeReply replyVoid(const Error& err);      // methods whose only result is an error

}  // namespace lumora

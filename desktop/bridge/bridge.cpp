/*
 * Keeps a map from names to handlers for page calls, plus helpers that read typed arguments from
 * the JSON array and build replies. Registration lists duplicate names instead of replacing the
 * first handler. checkNames reports these at start-up, and call looks up one handler and runs it.
 */
#include "bridge/bridge.h"

namespace lumora {

void Bridge::add(std::string name, BridgeMethod fn) {
    if (methods_.count(name)) {
        duplicates_.push_back(std::move(name));
        return;
    }
    methods_.emplace(std::move(name), std::move(fn));
}

Error Bridge::checkNames() const {
    if (duplicates_.empty()) return {};
    return Error::of("方法 " + duplicates_.front() + " 注册了两次，程序无法启动");
}

bool Bridge::has(const std::string& name) const { return methods_.count(name) > 0; }

BridgeReply Bridge::call(const std::string& name, const json& args) const {
    auto it = methods_.find(name);
    // An unknown name becomes an error reply rather than an exception.
    if (it == methods_.end()) return replyError(Error::of("未知的调用: " + name));
    return it->second(args);
}

std::vector<std::string> Bridge::names() const {
    std::vector<std::string> out;
    // Iterating the std::map gives the names in sorted order.
    for (const auto& [name, fn] : methods_) out.push_back(name);
    return out;
}

namespace {
// Positions in the text are one-based: index 0 is reported as argument 1.
Error badArg(size_t i) { return Error::of("参数错误：第 " + std::to_string(i + 1) + " 个参数类型不对"); }
// A static null lets argValue return, for an absent argument, a reference that outlives the call.
const json kNull;
}  // namespace

const json& argValue(const json& args, size_t i) {
    if (!args.is_array() || i >= args.size()) return kNull;
    return args[i];
}

Error argString(const json& args, size_t i, std::string& out) {
    const json& v = argValue(args, i);
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_string()) return badArg(i);
    out = v.get<std::string>();
    return {};
}

Error argInt(const json& args, size_t i, int64_t& out) {
    const json& v = argValue(args, i);
    if (v.is_null()) {
        out = 0;
        return {};
    }
    // As integer fields are read everywhere: 1e300 and 18446744073709551615 are refused, never
    // converted into something else.
    auto n = integerOf(v);
    if (!n) return badArg(i);
    out = *n;
    return {};
}

Error argStringList(const json& args, size_t i, std::vector<std::string>& out) {
    const json& v = argValue(args, i);
    // Cleared first, so a missing argument yields an empty list and a bad item leaves only the
    // strings before it.
    out.clear();
    if (v.is_null()) return {};
    if (!v.is_array()) return badArg(i);
    for (const auto& item : v) {
        if (!item.is_string()) return badArg(i);
        out.push_back(item.get<std::string>());
    }
    return {};
}

BridgeReply replyError(const Error& err) { return {json(), err.text(), {}}; }

BridgeReply replyValue(json value) { return {std::move(value), std::nullopt, {}}; }

BridgeReply replyJSONText(std::string text) { return {json(), std::nullopt, std::move(text)}; }

void appendResultText(std::string& out, const BridgeReply& reply) {
    // An empty resultText means there is no prepared text, so replyJSONText("") sends the null
    // result instead.
    if (reply.resultText.empty()) {
        out += dumpWireJSON(reply.result);
        return;
    }
    out.reserve(out.size() + reply.resultText.size() + 16);  // and the closing brace after it
    out += reply.resultText;
}

BridgeReply replyVoid(const Error& err) {
    if (err) return replyError(err);
    return replyValue(json());
}

}  // namespace lumora

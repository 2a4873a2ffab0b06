// Account side of the simulator: sign-in, captcha registration, the registration switch, the
// current user, API-key hand-out, check-in with a streak, redeem codes, credit history,
// generation logs, the site record, the model lists and the balance.
#include <algorithm>
#include <cmath>

#include "sim_internal.h"

namespace lumora::sim {

namespace {

// Compares the first six characters with "bearer" ignoring case, then trims the rest. For example,
// "Bearer  sess_ab " gives "sess_ab". A header without that prefix gives an empty string, and the
// lookups below treat it as no account.
std::string bearerOf(const SimRequest& req) {
    std::string v = trimCopy(req.header("authorization"));
    if (lowerCopy(v.substr(0, 6)) != "bearer") return {};
    return trimCopy(v.substr(6));
}

// A missing or empty parameter, or text that std::stoll rejects, gives the default. Leading digits
// are enough, so "3x" reads as 3.
int64_t intParam(const SimRequest& req, const std::string& name, int64_t dflt) {
    std::string v = req.param(name);
    if (v.empty()) return dflt;
    try {
        return std::stoll(v);
    } catch (...) {
        return dflt;
    }
}

// Gives an empty string for a body that is not an object, a missing key or a value that is not a
// string, so callers treat a value of the wrong type as absent.
std::string jsonString(const json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Used only for output; stored credits keep full precision. For example, 0.126 becomes 12.6,
// rounds to 13 and comes back as 0.13.
double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

// Goes from the session token to the account id, then to the account. It gives null for an empty
// or unknown token, or when the id has no account. The pointer points into `accounts`, and callers
// use it while holding mu.
Account* GatewaySim::Impl::accountByToken(const std::string& token) {
    auto it = sessions.find(token);
    if (token.empty() || it == sessions.end()) return nullptr;
    auto a = accounts.find(it->second);
    return a == accounts.end() ? nullptr : &a->second;
}

// Works the same way as accountByToken but through the API-key table, which only /v1/balance
// reads.
Account* GatewaySim::Impl::accountByKey(const std::string& key) {
    auto it = keys.find(key);
    if (key.empty() || it == keys.end()) return nullptr;
    auto a = accounts.find(it->second);
    return a == accounts.end() ? nullptr : &a->second;
}

// A linear scan that matches the trimmed text, ignoring case, against either the username or the
// email. Login therefore accepts both, and registration's duplicate check rejects "Demo" when
// "demo" exists.
Account* GatewaySim::Impl::accountByName(const std::string& ident) {
    const std::string low = lowerCopy(trimCopy(ident));
    for (auto& [id, a] : accounts)
        if (lowerCopy(a.username) == low || lowerCopy(a.email) == low) return &a;
    return nullptr;
}

// Ids come from a counter, zero-padded to four digits, so counter 7 gives "u_0007". A positive
// starting balance is written as a "gift" entry, so the credit history adds up to the balance; any
// other amount starts the account at 0 with no entry.
Account& GatewaySim::Impl::createAccount(const std::string& username, const std::string& email,
                                         const std::string& password, double credits, const std::string& title) {
    char id[32];
    std::snprintf(id, sizeof id, "u_%04lld", static_cast<long long>(nextAccount++));
    Account& a = accounts[id];
    a.id = id;
    a.username = username;
    a.email = email;
    a.password = password;
    a.credits = 0;
    if (credits > 0) {
        a.credits = credits;
        addCreditLog(a, "gift", title, credits);
    }
    return a;
}

// checkin_streak is shown only when the last check-in was today or yesterday. A broken streak
// reads 0 before the next check-in resets it to 1.
json GatewaySim::Impl::userJSON(const Account& a) const {
    return json{{"id", a.id},
                {"email", a.email},
                {"name", a.username},
                {"role", a.role},
                {"status", a.status},
                {"credits", round2(a.credits)},
                {"checkin_today", a.lastCheckinDay == today()},
                {"checkin_streak", a.lastCheckinDay >= today() - 1 ? a.streak : 0}};
}

// Each login adds a session; earlier tokens for the same account stay valid.
std::string GatewaySim::Impl::issueToken(Account& a) {
    std::string token = "sess_" + randomHex(20);
    sessions[token] = a.id;
    return token;
}

// A new key replaces the old one and removes it from `keys`, so the previous key stops working for
// /v1/balance.
std::string GatewaySim::Impl::issueKey(Account& a) {
    if (!a.apiKey.empty()) keys.erase(a.apiKey);
    a.apiKey = "sk-lmr-" + randomHex(20);
    keys[a.apiKey] = a.id;
    return a.apiKey;
}

// Ids are the entry's 1-based position. balance_after reads a.credits, so callers change the
// balance before logging.
void GatewaySim::Impl::addCreditLog(Account& a, const std::string& type, const std::string& title, double amount) {
    a.creditLogs.push_back(json{{"id", static_cast<int64_t>(a.creditLogs.size() + 1)},
                                {"type", type},
                                {"title", title},
                                {"amount", round2(amount)},
                                {"balance_after", round2(a.credits)},
                                {"created_at", unixNow()}});
}

// The insufficient_credits fault refuses every charge whatever the balance. A price of zero or
// less is free and logs nothing. The 1e-9 margin lets a balance equal to the price, give or take
// floating-point rounding, still pay.
bool GatewaySim::Impl::charge(Account& a, double price, const std::string& title, const json& f) {
    if (f.value("insufficient_credits", false)) return false;
    if (price <= 0) return true;
    if (a.credits + 1e-9 < price) return false;
    a.credits -= price;
    addCreditLog(a, "consume", title, -price);
    return true;
}

void GatewaySim::Impl::refund(Account& a, double amount, const std::string& title) {
    if (amount <= 0) return;
    a.credits += amount;
    addCreditLog(a, "refund", title, amount);
}

// Paths outside /admin/api/ and /v1/balance return nullopt so other route groups can answer them.
// Inside those paths, anything unmatched ends in 404. `f` holds the current faults.
std::optional<SimResponse> GatewaySim::Impl::accountRoutes(SimRequest& req, const json& f) {
    const std::string& p = req.path;
    const std::string& m = req.method;
    if (p.rfind("/admin/api/", 0) != 0 && p != "/v1/balance") return std::nullopt;
    const json& body = req.jsonBody;
    auto unauthorized = [] { return SimResponse::detail(401, "登录已过期，请重新登录"); };

    // Public.
    if (p == "/admin/api/auth/login" && m == "POST") {
        std::string ident = trimCopy(jsonString(body, "identifier")), pw = jsonString(body, "password");
        if (ident.empty() || pw.empty()) return SimResponse::detail(400, "请输入账号和密码");
        std::lock_guard lock(mu);
        Account* a = accountByName(ident);
        // Unknown account and wrong password give the same answer.
        if (!a || a->password != pw) return SimResponse::detail(401, "账号或密码错误");
        json out{{"user", userJSON(*a)}, {"expires_in", 30 * 86400}};
        std::string token = issueToken(*a);
        // With login_without_token the session is still created and only the token is left out of
        // the reply.
        if (!f.value("login_without_token", false)) out["token"] = token;
        return SimResponse::of(200, out);
    }
    if (p == "/admin/api/auth/captcha" && m == "GET") {
        std::lock_guard lock(mu);
        // Two numbers from 1 to 9. The answer is stored as decimal text with a five-minute expiry,
        // so 3 and 8 give "3 + 8 = ?" and "11". With captcha_without_id the id is sent empty, and
        // no stored id is empty.
        int a = 1 + static_cast<int>(rng() % 9), b = 1 + static_cast<int>(rng() % 9);
        std::string id = "cap_" + std::to_string(nextCaptcha++) + "_" + randomHex(4);
        captchas[id] = {std::to_string(a + b), std::chrono::steady_clock::now() + std::chrono::minutes(5)};
        std::string question = std::to_string(a) + " + " + std::to_string(b) + " = ?";
        return SimResponse::of(200, json{{"captcha_id", f.value("captcha_without_id", false) ? "" : id},
                                         {"question", question},
                                         {"expires_in", 300}});
    }
    if (p == "/admin/api/auth/config" && m == "GET") {
        // A registration_open fault overrides the command-line setting only when that key is
        // present.
        bool open = f.contains("registration_open") ? f.value("registration_open", true) : opts.registrationOpen;
        return SimResponse::of(200, json{{"open", open}, {"captcha", true}});
    }
    if (p == "/admin/api/auth/register-captcha" && m == "POST") {
        bool open = f.contains("registration_open") ? f.value("registration_open", true) : opts.registrationOpen;
        if (!open) return SimResponse::detail(403, "暂未开放注册");
        std::string user = trimCopy(jsonString(body, "username")), pw = jsonString(body, "password");
        std::string cid = jsonString(body, "captcha_id"), answer = trimCopy(jsonString(body, "captcha_answer"));
        std::lock_guard lock(mu);
        // A captcha works once: an expired one is erased when seen, and a found one is erased
        // before the answer is checked. Since this comes before the username and password rules,
        // every attempt, even one with a short password, needs a new captcha.
        auto it = captchas.find(cid);
        if (it == captchas.end() || it->second.expires < std::chrono::steady_clock::now()) {
            if (it != captchas.end()) captchas.erase(it);
            return SimResponse::detail(400, "验证码已过期，请刷新后重试");
        }
        std::string want = it->second.answer;
        captchas.erase(it);
        if (answer != want) return SimResponse::detail(400, "验证码答案不对");
        if (user.size() < 3) return SimResponse::detail(400, "用户名至少 3 个字符");
        if (pw.size() < 6) return SimResponse::detail(400, "密码至少 6 位");
        // Also matches existing emails, because accountByName compares both fields.
        if (accountByName(user)) return SimResponse::detail(409, "用户名已被占用");
        // The email is built from the username, and new accounts start with 20 credits logged as a
        // gift.
        Account& a = createAccount(user, user + "@lumora.local", pw, 20, "新用户赠送");
        json out{{"user", userJSON(a)}};
        std::string token = issueToken(a);
        if (!f.value("register_without_token", false)) out["token"] = token;
        return SimResponse::of(200, out);
    }
    if (p == "/admin/api/site" && m == "GET") {
        // A string shop_url fault comes first, then --shop-url, then the gateway's own /shop.
        std::string shop = f.contains("shop_url") && f["shop_url"].is_string() ? f["shop_url"].get<std::string>()
                           : opts.shopURL.empty()                              ? gatewayURL() + "/shop"
                                                                               : opts.shopURL;
        return SimResponse::of(200, json{{"name", "Lumora 模拟网关"},
                                         {"contact", {{"shop", shop}, {"email", "support@lumora.app"}}},
                                         {"notice", "这是本机的模拟网关"}});
    }
    if (p == "/admin/api/catalog" && m == "GET") return SimResponse::of(200, catalog());
    if (p == "/admin/api/video-presets" && m == "GET") return SimResponse::of(200, videoPresets());
    if (p == "/admin/api/managed-models" && m == "GET") return SimResponse::of(200, managedModels());

    // The balance takes the API key.
    if (p == "/v1/balance" && m == "GET") {
        std::lock_guard lock(mu);
        // Takes the API key, not a session token, and answers 401 in the apiError format rather
        // than the detail one.
        Account* a = accountByKey(bearerOf(req));
        if (!a) return SimResponse::apiError(401, "API Key 无效");
        return SimResponse::of(200, json{{"balance", round2(a->credits)}, {"unit", "credits"}});
    }

    // Signed in.
    std::lock_guard lock(mu);
    Account* a = accountByToken(bearerOf(req));
    if (p == "/admin/api/auth/me" && m == "GET") {
        if (!a) return unauthorized();
        return SimResponse::of(200, json{{"user", userJSON(*a)}});
    }
    // Methods other than GET and POST fall through to the 404 at the end.
    if (p == "/admin/api/auth/api-key") {
        if (!a) return unauthorized();
        if (m == "GET") {
            if (f.value("api_key_plain_empty", false)) return SimResponse::of(200, json{{"key", {{"plain", ""}}}});
            if (a->apiKey.empty()) return SimResponse::of(200, json{{"key", nullptr}});
            // The prefix is the first ten characters: "sk-lmr-" and three hex digits.
            return SimResponse::of(200, json{{"key", {{"plain", a->apiKey}, {"prefix", a->apiKey.substr(0, 10)}}}});
        }
        if (m == "POST") {
            if (f.value("api_key_post_fails", false)) return SimResponse::detail(500, "生成 API Key 失败");
            std::string key = issueKey(*a);
            // With api_key_post_empty the new key is still issued and the old one revoked; only
            // the reply hides it.
            return SimResponse::of(200, json{{"key", f.value("api_key_post_empty", false) ? "" : key}});
        }
    }
    if (p == "/admin/api/auth/checkin" && m == "POST") {
        if (!a) return unauthorized();
        const int64_t day = today();
        if (a->lastCheckinDay == day)
            return SimResponse::of(
                200, json{{"already", true}, {"awarded", 0}, {"streak", a->streak}, {"credits", round2(a->credits)}});
        // A check-in the day after the last one extends the streak; any gap starts it again at 1.
        a->streak = a->lastCheckinDay == day - 1 ? a->streak + 1 : 1;
        a->lastCheckinDay = day;
        // The award is 5.5 plus min(streak − 1, 6). Streak 1 gives 5.5, streak 3 gives 7.5, and
        // streak 7 or more gives 11.5.
        const double award = 5 + std::min<int64_t>(a->streak - 1, 6) + 0.5;
        a->credits += award;
        addCreditLog(*a, "checkin", "每日签到（连续 " + std::to_string(a->streak) + " 天）", award);
        return SimResponse::of(
            200, json{{"already", false}, {"awarded", award}, {"streak", a->streak}, {"credits", round2(a->credits)}});
    }
    if (p == "/admin/api/auth/redeem-cdk" && m == "POST") {
        if (!a) return unauthorized();
        std::string code = trimCopy(jsonString(body, "code"));
        if (code.empty()) return SimResponse::detail(400, "请输入兑换码");
        auto it = codes.find(code);
        if (it == codes.end()) return SimResponse::detail(400, "兑换码不存在");
        // Each code can be redeemed once by any account; usedBy records the one that took it.
        if (!it->second.usedBy.empty()) return SimResponse::detail(400, "兑换码已被使用");
        it->second.usedBy = a->id;
        a->credits += it->second.amount;
        addCreditLog(*a, "redeem", "兑换码 " + code, it->second.amount);
        return SimResponse::of(200, json{{"amount", it->second.amount}, {"credits", round2(a->credits)}});
    }
    if (p == "/admin/api/credit-logs" && m == "GET") {
        if (!a) return unauthorized();
        // Page is at least 1, and a page_size outside 1–100 falls back to 10. The log is read
        // newest first: with 25 entries, page 2 of size 10 takes i = 10..19, which are entries 14
        // down to 5. Pages past the end are empty.
        int64_t page = std::max<int64_t>(1, intParam(req, "page", 1));
        int64_t size = intParam(req, "page_size", 10);
        if (size < 1 || size > 100) size = 10;
        json data = json::array();
        const int64_t total = static_cast<int64_t>(a->creditLogs.size());
        for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i)
            data.push_back(a->creditLogs[static_cast<size_t>(total - 1 - i)]);
        // With credit_logs_null_data, data is null while total still counts every entry.
        json out{{"data", f.value("credit_logs_null_data", false) ? json() : data},
                 {"total", total},
                 {"page", page},
                 {"page_size", size}};
        return SimResponse::of(200, out);
    }
    if (p == "/admin/api/logs" && m == "GET") {
        if (!a) return unauthorized();
        // A limit outside 1–200 falls back to 50, and a negative offset becomes 0.
        int64_t limit = intParam(req, "limit", 50), offset = std::max<int64_t>(0, intParam(req, "offset", 0));
        if (limit < 1 || limit > 200) limit = 50;
        // has_file=1 keeps only rows with a non-empty file_url. Rows are newest first, and total
        // counts the rows after filtering.
        const bool withFile = req.param("has_file") == "1";
        std::vector<const json*> rows;
        for (auto it = a->genLogs.rbegin(); it != a->genLogs.rend(); ++it)
            if (!withFile || !it->value("file_url", "").empty()) rows.push_back(&*it);
        json data = json::array();
        for (int64_t i = offset; i < std::min<int64_t>(static_cast<int64_t>(rows.size()), offset + limit); ++i)
            data.push_back(*rows[static_cast<size_t>(i)]);
        return SimResponse::of(200, json{{"data", data}, {"total", rows.size()}, {"limit", limit}, {"offset", offset}});
    }
    return SimResponse::detail(404, "Not Found");
}

}  // namespace lumora::sim

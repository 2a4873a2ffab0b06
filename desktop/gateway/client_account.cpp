// Account, credits and site operations of the client: sign-in and registration, the API-key
// hand-out, check-in, redeem codes, credit history, balance, the shop address.
#include <string>

#include "gateway/client.h"

namespace lumora {

namespace {
template <class T>
Result<T> fail(Error e) {
    return Result<T>::fail(std::move(e));
}

// The top level of an answer decoded into a record: an object, or null for an empty record.
Error recordOf(const json& v) { return expectRecord(v, "object"); }
}  // namespace

// Shared by login and registerWithCaptcha. It posts the body, decodes the answer strictly with
// decodeSignIn, and stores the token only when the gateway returned a non-empty one. The since
// value is handed straight to setTokenSince.
Result<SignIn> Client::signIn(const Lifetime& life, std::string_view path, const json& body, const char* noTokenText,
                              uint64_t since) {
    auto ans = doJSON(life, http_, apiRequest(creds(), "POST", path, Credential::TokenIfSet, &body));
    if (!ans.ok()) return fail<SignIn>(ans.err);
    SignIn out;
    if (Error e = decodeSignIn(ans.value, out)) return fail<SignIn>(e);
    // decodeSignIn accepts a null answer as an empty record. A missing token therefore still ends
    // here with noTokenText, even though the request itself succeeded, so callers never receive a
    // SignIn without a token.
    if (out.token.empty()) return fail<SignIn>(Error::of(noTokenText));
    (void)setTokenSince(out.token, since);
    return {std::move(out), {}};
}

Result<SignIn> Client::login(const Lifetime& life, const std::string& identifier, const std::string& password,
                             uint64_t since) {
    json body{{"identifier", identifier}, {"password", password}};
    return signIn(life, "/admin/api/auth/login", body, "登录成功但没拿到会话凭证", since);
}

Result<SignIn> Client::registerWithCaptcha(const Lifetime& life, const std::string& username,
                                           const std::string& password, const std::string& captchaID,
                                           const std::string& captchaAnswer, uint64_t since) {
    json body{
        {"username", username}, {"password", password}, {"captcha_id", captchaID}, {"captcha_answer", captchaAnswer}};
    return signIn(life, "/admin/api/auth/register-captcha", body, "注册成功但没拿到会话凭证", since);
}

// A null answer passes recordOf but leaves id and question empty, so it ends in the retry message
// below. A non-object, non-null top level is a decode error instead.
Result<CaptchaChallenge> Client::captcha(const Lifetime& life) const {
    auto ans = getJSON(life, "/admin/api/auth/captcha");
    if (!ans.ok()) return fail<CaptchaChallenge>(ans.err);
    CaptchaChallenge c;
    if (Error e = recordOf(ans.value)) return fail<CaptchaChallenge>(e);
    if (!ans.value.is_null()) {
        Error e = FieldReader(ans.value).str("captcha_id", c.id).str("question", c.question).error();
        if (e) return fail<CaptchaChallenge>(e);
    }
    if (c.id.empty() || c.question.empty()) return fail<CaptchaChallenge>(Error::of("没取到验证码，稍后再试"));
    return {std::move(c), {}};
}

// A null answer yields false, so registration is reported closed unless the gateway's "open"
// member says otherwise.
Result<bool> Client::registerOpen(const Lifetime& life) const {
    auto ans = getJSON(life, "/admin/api/auth/config");
    if (!ans.ok()) return fail<bool>(ans.err);
    bool open = false;
    if (Error e = recordOf(ans.value)) return fail<bool>(e);
    if (!ans.value.is_null())
        if (Error e = readBool(ans.value, "open", open)) return fail<bool>(e);
    return {open, {}};
}

// A missing "user" member yields a default User. A "user" member that is present but not an object
// is a type error, not an empty user.
Result<User> Client::me(const Lifetime& life) const {
    auto ans = getJSON(life, "/admin/api/auth/me");
    if (!ans.ok()) return fail<User>(ans.err);
    if (Error e = recordOf(ans.value)) return fail<User>(e);
    User u;
    if (const json* user = memberCI(ans.value, "user")) {
        if (!user->is_object()) return fail<User>(memberTypeError("user", *user, "User"));
        if (Error e = decodeUser(*user, u)) return fail<User>(e);
    }
    return {std::move(u), {}};
}

Result<CheckinResult> Client::checkin(const Lifetime& life) const {
    // Check-in posts an empty JSON object as its body.
    json body = json::object();
    auto ans =
        doJSON(life, http_, apiRequest(creds(), "POST", "/admin/api/auth/checkin", Credential::TokenIfSet, &body));
    if (!ans.ok()) return fail<CheckinResult>(ans.err);
    CheckinResult r;
    if (Error e = decodeCheckin(ans.value, r)) return fail<CheckinResult>(e);
    return {r, {}};
}

// Trimming uses the Unicode set, so a pasted code like "  ABC" followed by an ideographic space
// goes out as "ABC". A code made only of spaces fails locally and sends no request.
Result<RedeemResult> Client::redeemCDK(const Lifetime& life, const std::string& code) const {
    std::string trimmed = trimUnicodeSpace(code);
    if (trimmed.empty()) return fail<RedeemResult>(Error::of("请先填兑换码"));
    json body{{"code", trimmed}};
    auto ans =
        doJSON(life, http_, apiRequest(creds(), "POST", "/admin/api/auth/redeem-cdk", Credential::TokenIfSet, &body));
    if (!ans.ok()) return fail<RedeemResult>(ans.err);
    RedeemResult r;
    if (Error e = decodeRedeem(ans.value, r)) return fail<RedeemResult>(e);
    return {r, {}};
}

// The inputs are clamped before the query: page 0 becomes 1, a pageSize of 0 or 500 becomes 10,
// and a pageSize of 100 is kept.
Result<CreditLogPage> Client::creditLogs(const Lifetime& life, int64_t page, int64_t pageSize) const {
    if (page < 1) page = 1;
    if (pageSize < 1 || pageSize > 100) pageSize = 10;
    auto ans =
        getJSON(life, "/admin/api/credit-logs?page=" + std::to_string(page) + "&page_size=" + std::to_string(pageSize));
    if (!ans.ok()) return fail<CreditLogPage>(ans.err);
    CreditLogPage p;
    if (Error e = decodeCreditLogPage(ans.value, p)) return fail<CreditLogPage>(e);
    // When the answer lacks "page" or reports one below 1, the requested (already clamped) page is
    // reported instead. Callers therefore always see a page of at least 1.
    if (p.page < 1) p.page = page;
    return {std::move(p), {}};
}

// Reports no errors. A failed request, a non-object answer, a missing or non-object "contact", or
// an unreadable "shop" all yield an empty string.
std::string Client::shopURL(const Lifetime& life) const {
    auto ans = getJSON(life, "/admin/api/site");
    if (!ans.ok() || !ans.value.is_object()) return {};
    const json* contact = memberCI(ans.value, "contact");
    if (!contact || !contact->is_object()) return {};
    std::string shop;
    if (readString(*contact, "shop", shop)) return {};
    return trimUnicodeSpace(shop);
}

// Reads the existing key first. Only when its plain text is absent or empty is the POST to the
// same path sent to create one. Either way the key is stored with setAPIKeySince, whose result is
// ignored.
Result<std::string> Client::ensureKey(const Lifetime& life, uint64_t since) {
    auto got = getJSON(life, "/admin/api/auth/api-key");
    if (!got.ok()) return fail<std::string>(got.err);
    if (Error e = recordOf(got.value)) return fail<std::string>(e);
    std::string plain;
    if (const json* key = memberCI(got.value, "key")) {
        // The GET nests the key as key.plain, and the "key" member must be an object.
        if (!key->is_object()) return fail<std::string>(memberTypeError("key", *key, "apiKeyInfo"));
        if (Error e = readString(*key, "plain", plain)) return fail<std::string>(e);
    }
    if (!plain.empty()) {
        (void)setAPIKeySince(plain, since);
        return {plain, {}};
    }
    json body = json::object();
    auto made =
        doJSON(life, http_, apiRequest(creds(), "POST", "/admin/api/auth/api-key", Credential::TokenIfSet, &body));
    if (!made.ok()) return fail<std::string>(made.err);
    if (Error e = recordOf(made.value)) return fail<std::string>(e);
    std::string key;
    // The creation answer carries the key as a top-level "key" string, unlike the nested form read
    // above. A null answer leaves it empty and fails below.
    if (!made.value.is_null())
        if (Error e = readString(made.value, "key", key)) return fail<std::string>(e);
    if (key.empty()) return fail<std::string>(Error::of("领取 API Key 失败"));
    (void)setAPIKeySince(key, since);
    return {key, {}};
}

// Balance is read with the API key credential on the /v1 path rather than with the session token.
// A null answer reports 0.
Result<double> Client::balance(const Lifetime& life) const {
    auto ans = doJSON(life, http_, apiRequest(creds(), "GET", "/v1/balance", Credential::APIKey));
    if (!ans.ok()) return fail<double>(ans.err);
    if (Error e = recordOf(ans.value)) return fail<double>(e);
    double b = 0;
    if (!ans.value.is_null())
        if (Error e = readNumber(ans.value, "balance", b)) return fail<double>(e);
    return {b, {}};
}

Result<json> Client::logs(const Lifetime& life, int64_t limit, int64_t offset) const {
    // A limit outside 1..200 becomes 50, while offset is passed as given. The answer is returned
    // as raw JSON, and every query carries has_file=1.
    if (limit < 1 || limit > 200) limit = 50;
    return rawJSON(
        life, "/admin/api/logs?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) + "&has_file=1");
}

}  // namespace lumora

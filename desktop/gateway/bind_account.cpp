// Bound methods of the account side: sign-in, registration, session restore and sign-out,
// balance, check-in, redeem codes, credit history, the model catalogues, and the shop, top-up
// and billing pages opened in the browser. Credentials go to the client and the store only;
// no answer to the page carries them.
#include "gateway/bind_account.h"

namespace lumora {

namespace {

bool hasWebPrefix(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

// A sign-out wins over a sign-in or restore that started before it: their credentials never
// reach the client or the configuration afterwards, and their answer says so.
constexpr const char* kSignedOutMeanwhile = "登录途中已退出登录，这次登录没有保存";

// After Login or Register: fetch the API key (its failure does not stop the sign-in), store
// both credentials, answer the session. `since` is the sign-out count when the sign-in began.
Result<Session> completeSignIn(const AccountDeps& d, const Lifetime& life, const SignIn& in, uint64_t since) {
    auto key = d.client.ensureKey(life, since);
    bool signedOut = false;
    Error saved = d.store.updateCredentials([&](Config& c) {
        // Checked under the store's lock: a sign-out clears the client first, then the store.
        signedOut = d.client.signOuts() != since;
        if (signedOut) return;
        c.token = in.token;
        if (key.ok()) c.apiKey = key.value;
    });
    if (signedOut) return Result<Session>::fail(Error::of(kSignedOutMeanwhile));
    if (saved) return Result<Session>::fail(saved);
    d.user.set(in.user.name);
    return {Session{in.user, in.user.credits}, {}};
}

Result<Session> restore(const AccountDeps& d, const Lifetime& life) {
    // Whoever was signed in before is not, unless the gateway confirms the session again.
    d.user.set("");
    const uint64_t since = d.client.signOuts();
    if (d.store.get().token.empty()) return Result<Session>::fail(Error::of("未登录"));
    auto user = d.client.me(life);
    if (!user.ok()) return Result<Session>::fail(user.err);
    bool signedOut = d.client.signOuts() != since;
    if (!signedOut && d.store.get().apiKey.empty()) {
        auto key = d.client.ensureKey(life, since);
        if (key.ok()) {
            // A save failure is ignored here: the key is in the client for this run.
            (void)d.store.update([&](Config& c) {
                signedOut = d.client.signOuts() != since;
                if (!signedOut) c.apiKey = key.value;
            });
        }
    }
    if (signedOut || d.client.signOuts() != since) return Result<Session>::fail(Error::of("未登录"));
    d.user.set(user.value.name);
    return {Session{user.value, user.value.credits}, {}};
}

template <class T>
BridgeReply reply(const Result<T>& r) {
    if (!r.ok()) return replyError(r.err);
    return replyValue(toJSON(r.value));
}

BridgeReply replyJSON(const Result<json>& r) {
    if (!r.ok()) return replyError(r.err);
    return replyValue(r.value);
}

}  // namespace

void bindAccountMethods(const AccountDeps& d, Bridge& bridge) {
    bridge.add("Login", [d](const json& args) {
        std::string identifier, password;
        if (Error e = argString(args, 0, identifier)) return replyError(e);
        if (Error e = argString(args, 1, password)) return replyError(e);
        auto life = d.lifetime();
        const uint64_t since = d.client.signOuts();
        auto in = d.client.login(*life, identifier, password, since);
        if (!in.ok()) return replyError(in.err);
        return reply(completeSignIn(d, *life, in.value, since));
    });
    bridge.add("Register", [d](const json& args) {
        std::string username, password, captchaID, answer;
        if (Error e = argString(args, 0, username)) return replyError(e);
        if (Error e = argString(args, 1, password)) return replyError(e);
        if (Error e = argString(args, 2, captchaID)) return replyError(e);
        if (Error e = argString(args, 3, answer)) return replyError(e);
        auto life = d.lifetime();
        const uint64_t since = d.client.signOuts();
        auto in = d.client.registerWithCaptcha(*life, username, password, captchaID, answer, since);
        if (!in.ok()) return replyError(in.err);
        return reply(completeSignIn(d, *life, in.value, since));
    });
    bridge.add("Captcha", [d](const json&) { return reply(d.client.captcha(*d.lifetime())); });
    bridge.add("RegisterOpen", [d](const json&) {
        auto open = d.client.registerOpen(*d.lifetime());
        return replyValue(open.ok() ? open.value : true);
    });
    bridge.add("Restore", [d](const json&) { return reply(restore(d, *d.lifetime())); });
    bridge.add("Logout", [d](const json&) {
        d.client.clearCredentials();
        d.user.set("");
        return replyVoid(d.store.update([](Config& c) {
            c.token.clear();
            c.apiKey.clear();
        }));
    });
    bridge.add("Balance", [d](const json&) {
        auto b = d.client.balance(*d.lifetime());
        if (!b.ok()) return replyError(b.err);
        return replyValue(b.value);
    });
    bridge.add("Catalog",
               [d](const json&) { return replyJSON(d.client.rawJSON(*d.lifetime(), "/admin/api/catalog")); });
    bridge.add("VideoPresets",
               [d](const json&) { return replyJSON(d.client.rawJSON(*d.lifetime(), "/admin/api/video-presets")); });
    bridge.add("ManagedModels",
               [d](const json&) { return replyJSON(d.client.rawJSON(*d.lifetime(), "/admin/api/managed-models")); });
    bridge.add("Logs", [d](const json& args) {
        int64_t limit = 0, offset = 0;
        if (Error e = argInt(args, 0, limit)) return replyError(e);
        if (Error e = argInt(args, 1, offset)) return replyError(e);
        return replyJSON(d.client.logs(*d.lifetime(), limit, offset));
    });
    bridge.add("Checkin", [d](const json&) { return reply(d.client.checkin(*d.lifetime())); });
    bridge.add("RedeemCDK", [d](const json& args) {
        std::string code;
        if (Error e = argString(args, 0, code)) return replyError(e);
        return reply(d.client.redeemCDK(*d.lifetime(), code));
    });
    bridge.add("CreditLogs", [d](const json& args) {
        int64_t page = 0, size = 0;
        if (Error e = argInt(args, 0, page)) return replyError(e);
        if (Error e = argInt(args, 1, size)) return replyError(e);
        return reply(d.client.creditLogs(*d.lifetime(), page, size));
    });
    bridge.add("ShopURL", [d](const json&) { return replyValue(d.client.shopURL(*d.lifetime())); });
    bridge.add("OpenShop", [d](const json&) {
        std::string shop = d.client.shopURL(*d.lifetime());
        if (shop.empty()) return replyError(Error::of("站点还没有配置购买地址"));
        if (!hasWebPrefix(shop)) return replyError(Error::of("站点配置的购买地址不是一个网址"));
        return replyVoid(d.browser.open(shop));
    });
    bridge.add("OpenTopUp", [d](const json&) {
        std::string target = d.client.shopURL(*d.lifetime());
        if (!hasWebPrefix(target)) target = trimUnicodeSpace(d.store.get().baseURL);
        if (target.empty()) return replyError(Error::of("还没有设置服务器地址"));
        return replyVoid(d.browser.open(target));
    });
    bridge.add("OpenBilling", [d](const json&) {
        std::string base = trimUnicodeSpace(d.store.get().baseURL);
        if (base.empty()) return replyError(Error::of("还没有设置服务器地址"));
        return replyVoid(d.browser.open(base));
    });
}

}  // namespace lumora

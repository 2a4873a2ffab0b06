// Bound methods of the account side: sign-in, registration, session restore and sign-out,
// balance, check-in, redeem codes, credit history, the model catalogues, and the shop, top-up
// and billing pages opened in the browser. Credentials go to the client and the store only;
// no answer to the page carries them.
#include "app/app.h"

namespace lumora {

namespace {

bool hasWebPrefix(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

// A sign-out wins over a sign-in or restore that started before it: their credentials never
// reach the client or the configuration afterwards, and their answer says so.
constexpr const char* kSignedOutMeanwhile = "登录途中已退出登录，这次登录没有保存";

// After Login or Register: fetch the API key (its failure does not stop the sign-in), store
// both credentials, answer the session. `since` is the sign-out count when the sign-in began.
Result<Session> completeSignIn(App& app, const Lifetime& life, const SignIn& in, uint64_t since) {
    auto key = app.client().ensureKey(life, since);
    bool signedOut = false;
    Error saved = app.cfg().updateCredentials([&](Config& c) {
        // Checked under the store's lock: a sign-out clears the client first, then the store.
        signedOut = app.client().signOuts() != since;
        if (signedOut) return;
        c.token = in.token;
        if (key.ok()) c.apiKey = key.value;
    });
    if (signedOut) return Result<Session>::fail(Error::of(kSignedOutMeanwhile));
    if (saved) return Result<Session>::fail(saved);
    app.setUserName(in.user.name);
    return {Session{in.user, in.user.credits}, {}};
}

Result<Session> restore(App& app, const Lifetime& life) {
    // Whoever was signed in before is not, unless the gateway confirms the session again.
    app.setUserName("");
    const uint64_t since = app.client().signOuts();
    if (app.cfg().get().token.empty()) return Result<Session>::fail(Error::of("未登录"));
    auto user = app.client().me(life);
    if (!user.ok()) return Result<Session>::fail(user.err);
    bool signedOut = app.client().signOuts() != since;
    if (!signedOut && app.cfg().get().apiKey.empty()) {
        auto key = app.client().ensureKey(life, since);
        if (key.ok()) {
            // A save failure is ignored here: the key is in the client for this run.
            (void)app.cfg().update([&](Config& c) {
                signedOut = app.client().signOuts() != since;
                if (!signedOut) c.apiKey = key.value;
            });
        }
    }
    if (signedOut || app.client().signOuts() != since) return Result<Session>::fail(Error::of("未登录"));
    app.setUserName(user.value.name);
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

void bindAccountMethods(App& app, Bridge& bridge) {
    bridge.add("Login", [&app](const json& args) {
        std::string identifier, password;
        if (Error e = argString(args, 0, identifier)) return replyError(e);
        if (Error e = argString(args, 1, password)) return replyError(e);
        auto life = app.reqCtx();
        const uint64_t since = app.client().signOuts();
        auto in = app.client().login(*life, identifier, password, since);
        if (!in.ok()) return replyError(in.err);
        return reply(completeSignIn(app, *life, in.value, since));
    });
    bridge.add("Register", [&app](const json& args) {
        std::string username, password, captchaID, answer;
        if (Error e = argString(args, 0, username)) return replyError(e);
        if (Error e = argString(args, 1, password)) return replyError(e);
        if (Error e = argString(args, 2, captchaID)) return replyError(e);
        if (Error e = argString(args, 3, answer)) return replyError(e);
        auto life = app.reqCtx();
        const uint64_t since = app.client().signOuts();
        auto in = app.client().registerWithCaptcha(*life, username, password, captchaID, answer, since);
        if (!in.ok()) return replyError(in.err);
        return reply(completeSignIn(app, *life, in.value, since));
    });
    bridge.add("Captcha", [&app](const json&) { return reply(app.client().captcha(*app.reqCtx())); });
    bridge.add("RegisterOpen", [&app](const json&) {
        auto open = app.client().registerOpen(*app.reqCtx());
        return replyValue(open.ok() ? open.value : true);
    });
    bridge.add("Restore", [&app](const json&) { return reply(restore(app, *app.reqCtx())); });
    bridge.add("Logout", [&app](const json&) {
        app.client().clearCredentials();
        app.setUserName("");
        return replyVoid(app.cfg().update([](Config& c) {
            c.token.clear();
            c.apiKey.clear();
        }));
    });
    bridge.add("Balance", [&app](const json&) {
        auto b = app.client().balance(*app.reqCtx());
        if (!b.ok()) return replyError(b.err);
        return replyValue(b.value);
    });
    bridge.add("Catalog",
               [&app](const json&) { return replyJSON(app.client().rawJSON(*app.reqCtx(), "/admin/api/catalog")); });
    bridge.add("VideoPresets", [&app](const json&) {
        return replyJSON(app.client().rawJSON(*app.reqCtx(), "/admin/api/video-presets"));
    });
    bridge.add("ManagedModels", [&app](const json&) {
        return replyJSON(app.client().rawJSON(*app.reqCtx(), "/admin/api/managed-models"));
    });
    bridge.add("Logs", [&app](const json& args) {
        int64_t limit = 0, offset = 0;
        if (Error e = argInt(args, 0, limit)) return replyError(e);
        if (Error e = argInt(args, 1, offset)) return replyError(e);
        return replyJSON(app.client().logs(*app.reqCtx(), limit, offset));
    });
    bridge.add("Checkin", [&app](const json&) { return reply(app.client().checkin(*app.reqCtx())); });
    bridge.add("RedeemCDK", [&app](const json& args) {
        std::string code;
        if (Error e = argString(args, 0, code)) return replyError(e);
        return reply(app.client().redeemCDK(*app.reqCtx(), code));
    });
    bridge.add("CreditLogs", [&app](const json& args) {
        int64_t page = 0, size = 0;
        if (Error e = argInt(args, 0, page)) return replyError(e);
        if (Error e = argInt(args, 1, size)) return replyError(e);
        return reply(app.client().creditLogs(*app.reqCtx(), page, size));
    });
    bridge.add("ShopURL", [&app](const json&) { return replyValue(app.client().shopURL(*app.reqCtx())); });
    bridge.add("OpenShop", [&app](const json&) {
        std::string shop = app.client().shopURL(*app.reqCtx());
        if (shop.empty()) return replyError(Error::of("站点还没有配置购买地址"));
        if (!hasWebPrefix(shop)) return replyError(Error::of("站点配置的购买地址不是一个网址"));
        return replyVoid(app.browser().open(shop));
    });
    bridge.add("OpenTopUp", [&app](const json&) {
        std::string target = app.client().shopURL(*app.reqCtx());
        if (!hasWebPrefix(target)) target = trimUnicodeSpace(app.cfg().get().baseURL);
        if (target.empty()) return replyError(Error::of("还没有设置服务器地址"));
        return replyVoid(app.browser().open(target));
    });
    bridge.add("OpenBilling", [&app](const json&) {
        std::string base = trimUnicodeSpace(app.cfg().get().baseURL);
        if (base.empty()) return replyError(Error::of("还没有设置服务器地址"));
        return replyVoid(app.browser().open(base));
    });
}

}  // namespace lumora

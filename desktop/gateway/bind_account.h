#pragma once
// The account's bound methods: sign-in, registration, session restore and sign-out, balance,
// check-in, redeem codes, credit history, the model catalogues, and the shop, top-up and
// billing pages opened in the browser.
#include <functional>

#include "base/current_user.h"
#include "base/lifetime.h"
#include "bridge/bridge.h"
#include "config/store.h"
#include "gateway/client.h"
#include "platform/browser.h"

namespace lumora {

struct AccountDeps {
    Store& store;
    Client& client;
    Browser& browser;
    CurrentUser& user;
    std::function<LifetimePtr()> lifetime;  // the running request's
};

void bindAccountMethods(const AccountDeps& d, Bridge& bridge);

}  // namespace lumora

#pragma once
#include "base/build_config.h"
namespace lumora {
// The program's version, a constant of the build. The gateway sees it as "desktop/<version>".
inline constexpr const char* kAppVersion = LUMORA_VERSION;
inline constexpr const char* kAppId = LUMORA_APP_ID;
inline constexpr const char* kWindowTitle = "Lumora 批量媒体Ai工作台 售后请联系 support@lumora.app";
// A build setting: the gateway this build talks to when config.json names none.
#ifndef LUMORA_DEFAULT_BASE_URL
#define LUMORA_DEFAULT_BASE_URL "https://gateway.lumora.app"
#endif
inline constexpr const char* kDefaultBaseURL = LUMORA_DEFAULT_BASE_URL;
}  // namespace lumora

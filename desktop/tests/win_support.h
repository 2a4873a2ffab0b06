#pragma once
// Helpers for the Windows-only tests.
#include <windows.h>

namespace lumora::testing {

// Wine's ntdll exports wine_get_version; Windows' does not. Tests of behaviour Wine does not
// have (noted where they skip) run on a real Windows machine only.
inline bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace lumora::testing

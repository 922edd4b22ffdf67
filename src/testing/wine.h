#pragma once
// Tests that cannot pass under Wine for a reason of Wine's own (not of the
// program) are skipped there with that reason, and keep running on Linux
// and on Windows itself:
//
//   CORVANE_SKIP_UNDER_WINE("Wine's DPAPI ignores the entropy");

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane::testing {

inline bool underWine() {
#ifdef _WIN32
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
#else
  return false;
#endif
}

}  // namespace corvane::testing

#define CORVANE_SKIP_UNDER_WINE(reason)                                              \
  do {                                                                               \
    if (::corvane::testing::underWine()) GTEST_SKIP() << "under Wine: " << (reason); \
  } while (0)

// The system proxy's layer on Windows: WinINet per-connection options, the
// RAS phone books and the DNS cache flush, every entry point looked up by
// name on first use in the system folder.
#include <windows.h>
#include <ras.h>
#include <wininet.h>

#include <string>
#include <vector>

#include "common/win/win_text.h"
#include "platform/win/system_proc.h"
#include "sys/inet.h"

namespace corvane::sys {
namespace {

using platform::win::SystemProc;

// The build stops when the SDK's record size differs from kRasEntryNameSize, so the byte counts
// passed to and from RAS in EnumEntries match what users of that constant calculate.
static_assert(sizeof(RASENTRYNAMEW) == kRasEntryNameSize, "RASENTRYNAMEW as a 64-bit process sees it");

using SetOptionFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
using QueryOptionFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, LPDWORD);
using EnumEntriesFn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, LPRASENTRYNAMEW, LPDWORD, LPDWORD);
using FlushFn = BOOL(WINAPI*)();
using GlobalFreeFn = HGLOBAL(WINAPI*)(HGLOBAL);

// The lookup object is a function static: it is built on the first call, concurrent first calls
// are serialised by the language, and the returned reference stays good afterwards. The four
// accessors below work the same way.
const SystemProc<SetOptionFn>& setOption() {
  static const SystemProc<SetOptionFn> p(L"wininet.dll", "InternetSetOptionW");
  return p;
}
const SystemProc<QueryOptionFn>& queryOption() {
  static const SystemProc<QueryOptionFn> p(L"wininet.dll", "InternetQueryOptionW");
  return p;
}
const SystemProc<EnumEntriesFn>& enumEntries() {
  static const SystemProc<EnumEntriesFn> p(L"rasapi32.dll", "RasEnumEntriesW");
  return p;
}
const SystemProc<FlushFn>& flushCache() {
  static const SystemProc<FlushFn> p(L"dnsapi.dll", "DnsFlushResolverCache");
  return p;
}
const SystemProc<GlobalFreeFn>& globalFree() {
  static const SystemProc<GlobalFreeFn> p(L"kernel32.dll", "GlobalFree");
  return p;
}

// Decides which member of the option's value union is in use. QueryOption and SetOptions both
// depend on it: a wrong answer would treat a number as a pointer.
bool isText(std::uint32_t option) { return option == kPerConnProxyServer || option == kPerConnProxyBypass; }

class WinInet final : public InetApi {
 public:
  common::Result<PerConnOption> QueryOption(const Connection& conn, std::uint32_t option) override {
    auto query = queryOption().get();
    if (!query) return std::unexpected(query.error());
    // The list below points into this string, so it has to live until the call has returned.
    std::wstring name = conn ? common::win::widen(*conn) : std::wstring();
    INTERNET_PER_CONN_OPTIONW opt{};
    opt.dwOption = option;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    // A null connection name selects the LAN settings, while a name selects that dial-up or VPN
    // entry.
    list.pszConnection = conn ? name.data() : nullptr;
    list.dwOptionCount = 1;
    list.pOptions = &opt;
    DWORD size = sizeof list;
    if (!(*query)(nullptr, kOptionPerConnection, &list, &size)) {
      return common::fail(common::win::lastError("InternetQueryOptionW"));
    }
    PerConnOption out{option, 0, {}};
    if (isText(option)) {
      // A null text leaves out.text empty, so an unset text and an empty one read the same.
      if (opt.Value.pszValue) {
        out.text = common::win::narrow(opt.Value.pszValue);
        // The system allocated the text for us.
        if (auto free = globalFree().get()) (*free)(opt.Value.pszValue);
      }
    } else {
      out.number = opt.Value.dwValue;
    }
    return out;
  }

  // All options go to WinINet in one list, so a single call covers them and a single status
  // reports the outcome.
  common::Status SetOptions(const Connection& conn, std::span<const PerConnOption> options) override {
    auto set = setOption().get();
    if (!set) return std::unexpected(set.error());
    std::wstring name = conn ? common::win::widen(*conn) : std::wstring();
    // Sized once and never grown: opts keeps raw pointers into these strings, and a reallocation
    // could move short texts that are stored inside the string objects.
    std::vector<std::wstring> texts(options.size());
    std::vector<INTERNET_PER_CONN_OPTIONW> opts(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
      opts[i].dwOption = options[i].option;
      if (isText(options[i].option)) {
        texts[i] = common::win::widen(options[i].text);
        // Empty text is passed as null, the counterpart of QueryOption turning null into empty
        // text.
        opts[i].Value.pszValue = texts[i].empty() ? nullptr : texts[i].data();
      } else {
        opts[i].Value.dwValue = options[i].number;
      }
    }
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = conn ? name.data() : nullptr;
    list.dwOptionCount = static_cast<DWORD>(opts.size());
    list.pOptions = opts.data();
    if (!(*set)(nullptr, kOptionPerConnection, &list, sizeof list)) {
      return common::fail(common::win::lastError("InternetSetOptionW"));
    }
    return common::ok();
  }

  // For options that carry no value, hence the null buffer of length zero.
  common::Status Notify(std::uint32_t option) override {
    auto set = setOption().get();
    if (!set) return std::unexpected(set.error());
    if (!(*set)(nullptr, option, nullptr, 0)) return common::fail(common::win::lastError("InternetSetOptionW"));
    return common::ok();
  }

  // Room counts records, not bytes. The status is returned raw together with the byte size and
  // count RAS wrote back, so when the buffer is too small the caller can see the size needed and
  // call again with more room. Names are filled in on success only.
  RasEnumResult EnumEntries(std::size_t room) override {
    auto enumerate = enumEntries().get();
    if (!enumerate) return {ERROR_PROC_NOT_FOUND, 0, 0, {}};
    // At least one record even for room 0, because the structure size has to be written into the
    // first one.
    std::vector<RASENTRYNAMEW> records(room ? room : 1);
    records[0].dwSize = sizeof(RASENTRYNAMEW);
    DWORD bytes = static_cast<DWORD>(records.size() * sizeof(RASENTRYNAMEW));
    DWORD count = 0;
    DWORD status = (*enumerate)(nullptr, nullptr, records.data(), &bytes, &count);
    RasEnumResult r{status, bytes, count, {}};
    if (status == 0) {
      // Bounded by both the reported count and the buffer, so a count larger than the array cannot
      // read past its end.
      for (std::size_t i = 0; i < count && i < records.size(); ++i) {
        r.names.push_back(common::win::narrow(records[i].szEntryName));
      }
    }
    return r;
  }

  // Best effort: a missing entry point and a failed flush both go unreported.
  void FlushDnsCache() override {
    if (auto flush = flushCache().get()) (*flush)();
  }
};

}  // namespace

InetApi& systemInet() {
  static WinInet inet;
  return inet;
}

}  // namespace corvane::sys

/*
 * Turns the user's proxy on and off by reading a connection's flags, changing the proxy bit and
 * writing flags, server and bypass list back in one call. Phone-book entries go first and their
 * failures do not fail the operation; the LAN follows, and when its call fails the Internet
 * Settings registry values are changed instead. A notification to running programs closes a
 * successful switch. Separately, a checked address and the executable's path are joined into a
 * RunOnce command, and RestoreProxy does the work of the start that command makes.
 */
#include "sys/proxy.h"

#include <array>

#include "common/files.h"
#include "common/text.h"
#include "platform/exe_path.h"

namespace corvane::sys {
namespace {

using platform::Hive;
using platform::RegAccess;

const Connection kLan = std::nullopt;

// Plain ASCII ranges, so the locale has no say. Spaces, quotes, percent signs and colons fall
// outside them.
bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isIPv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

}  // namespace

const std::string& bypassList() {
  static const std::string list = [] {
    std::string s = "localhost;127.*;10.*";
    // Adds 172.16.* to 172.31.*, sixteen entries between the first three and the last two, 21 in
    // all.
    for (int i = 16; i <= 31; ++i) s += ";172." + std::to_string(i) + ".*";
    s += ";192.168.*;<local>";
    return s;
  }();
  return list;
}

common::Status validateProxyAddress(std::string_view addr) {
  auto bad = [&] { return common::fail("invalid proxy address " + common::quote(addr)); };
  // The last colon splits host from port: "[::1]:2080" gives "[::1]" and "2080". A bare "::1:2080"
  // gives the host "::1", which fails later because a host name may hold no colon.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.size() > 300) return bad();
  const std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  // Refusing a leading zero rules out both "0" and "080", so a port has one spelling. That matters
  // because ClearSystemProxy compares addresses as text.
  if (port.empty() || port.size() > 5 || port.front() == '0') return bad();
  // Digits are checked one by one before parsing, so "+1" is refused whatever the parser accepts.
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
  }
  if (auto p = common::parseUint(port, 10, 32); !p.ok() || p.value < 1 || p.value > 65535) return bad();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find(':') == std::string_view::npos) return bad();
    for (char c : inner) {
      if (!isIPv6Char(c)) return bad();
    }
    return common::ok();
  }
  if (host.empty()) return bad();
  for (char c : host) {
    if (!isHostNameChar(c)) return bad();
  }
  return common::ok();
}

common::Result<std::string> cleanupCommand(const std::filesystem::path& exe, std::string_view addr) {
  if (auto s = validateProxyAddress(addr); !s) return std::unexpected(s.error());
  const std::string path = common::pathToUtf8(exe);
  // The unsigned type matters: where char is signed, the UTF-8 bytes from 0x80 up would be
  // negative, count as below 0x20 and get every non-ASCII path refused.
  for (unsigned char c : path) {
    if (c == '"' || c < 0x20 || c == 0x7f)
      return common::fail("executable path " + common::quote(path) + " cannot be quoted");
  }
  return "\"" + path + "\" " + std::string(kRestoreProxyFlag) + std::string(addr);
}

// Keeps references to inet and registry, so both must outlive this object. An empty exePath is
// replaced here, so exePath_ can be called without a check.
SystemProxy::SystemProxy(InetApi& inet, platform::Registry& registry, ExePathFn exePath)
    : inet_(inet), registry_(registry), exePath_(exePath ? std::move(exePath) : ExePathFn(platform::ExecutablePath)) {}

std::vector<std::string> SystemProxy::rasConnections() {
  RasEnumResult r = inet_.EnumEntries(1);
  std::size_t room = 1;
  if (r.status == kErrorBufferTooSmall) {
    // The byte count gives the number of entries, and one more leaves room for an entry added
    // meanwhile: two entries make 2 + 1 = 3.
    room = r.bytes / kRasEntryNameSize + 1;
    r = inet_.EnumEntries(room);
  }
  // A second "too small" or any other failure, or a phone book that grew
  // past the room made: no entries rather than a partial list.
  if (r.status != 0 || r.count > room) return {};
  if (r.names.size() > r.count) r.names.resize(r.count);
  return std::move(r.names);
}

std::uint32_t SystemProxy::connFlags(const Connection& conn) {
  auto r = inet_.QueryOption(conn, kPerConnFlagsUI);
  // Unreadable flags count as direct only, so switching on still yields a usable 1 | 2 = 3.
  return r ? r->number : kProxyTypeDirect;
}

std::string SystemProxy::connString(const Connection& conn, std::uint32_t option) {
  auto r = inet_.QueryOption(conn, option);
  // A failed read gives an empty string, which cannot match the non-empty address ClearSystemProxy
  // looks for.
  return r ? std::move(r->text) : std::string();
}

common::Status SystemProxy::setConnOptions(const Connection& conn, std::uint32_t flags, std::string_view server,
                                           std::string_view bypass) {
  const std::array<PerConnOption, 3> options{{
      {kPerConnFlags, flags, {}},
      {kPerConnProxyServer, 0, std::string(server)},
      {kPerConnProxyBypass, 0, std::string(bypass)},
  }};
  return inet_.SetOptions(conn, options);
}

common::Status SystemProxy::setConnProxy(const Connection& conn, bool on, std::string_view server,
                                         std::string_view bypass) {
  // Other bits survive the change: 9 becomes 11 when switched on, and 11 becomes 9 when switched
  // off. The direct bit is set either way, and switching off also blanks server and bypass list.
  std::uint32_t flags = connFlags(conn);
  if (on) return setConnOptions(conn, flags | kProxyTypeDirect | kProxyTypeProxy, server, bypass);
  return setConnOptions(conn, (flags | kProxyTypeDirect) & ~kProxyTypeProxy, {}, {});
}

// Writes the LAN's own values back with the direct bit added, so flags 6 become 7.
// ClearSystemProxy uses it when an entry was cleared but the LAN points elsewhere.
common::Status SystemProxy::resyncDefault() {
  const std::uint32_t flags = connFlags(kLan) | kProxyTypeDirect;
  const std::string server = connString(kLan, kPerConnProxyServer);
  const std::string bypass = connString(kLan, kPerConnProxyBypass);
  return setConnOptions(kLan, flags, server, bypass);
}

common::Status SystemProxy::notifyProxyChanged() {
  // Both notifications are sent before either result is looked at, so a failed first one does not
  // hold back the refresh. The first error wins.
  auto changed = inet_.Notify(kOptionSettingsChanged);
  auto refreshed = inet_.Notify(kOptionRefresh);
  if (!changed) return changed;
  return refreshed;
}

common::Status SystemProxy::SetSystemProxy(std::string_view addr) {
  const std::string& bypass = bypassList();
  for (const std::string& name : rasConnections()) (void)setConnProxy(name, true, addr, bypass);
  std::unique_ptr<platform::RegistryKey> key;
  if (!setConnProxy(kLan, true, addr, bypass)) {
    auto opened = registry_.CreateKey(Hive::CurrentUser, platform::kInternetSettingsKey, RegAccess::Write);
    if (!opened) return std::unexpected(opened.error());
    key = std::move(*opened);
    if (auto s = key->SetString("ProxyServer", addr); !s) return s;
    if (auto s = key->SetString("ProxyOverride", bypass); !s) return s;
    // Enabled last, so the switch goes on only once server and bypass list are in place. A failure
    // on the way returns before the notification.
    if (auto s = key->SetDword("ProxyEnable", 1); !s) return s;
  }
  (void)notifyProxyChanged();
  return common::ok();
}

common::Status SystemProxy::ClearSystemProxy(std::string_view addr) {
  bool entryCleared = false;
  for (const std::string& name : rasConnections()) {
    // The server is read before the entry is switched off, since switching off blanks it.
    if (addr.empty() || connString(name, kPerConnProxyServer) == addr) {
      if (setConnProxy(name, false, {}, {})) entryCleared = true;
    }
  }
  const bool lanHandled = addr.empty() || connString(kLan, kPerConnProxyServer) == addr;
  if (lanHandled) {
    // Created when missing, so that a fresh profile (or the Linux stand-in)
    // still clears; on a real profile the key is always there.
    auto opened = registry_.CreateKey(Hive::CurrentUser, platform::kInternetSettingsKey, RegAccess::ReadWrite);
    if (!opened) {
      (void)notifyProxyChanged();
      return std::unexpected(opened.error());
    }
    std::unique_ptr<platform::RegistryKey> key = std::move(*opened);
    if (!setConnProxy(kLan, false, {}, {})) {
      auto fail = [&](common::Error e) -> common::Status {
        // Lets go of the key before programs are told to read the settings again.
        key.reset();
        (void)notifyProxyChanged();
        return std::unexpected(std::move(e));
      };
      // Switched off before the values are deleted, so a failed deletion still leaves the proxy
      // disabled.
      if (auto s = key->SetDword("ProxyEnable", 0); !s) return fail(s.error());
      for (std::string_view name : {"ProxyServer", "ProxyOverride"}) {
        // A value already missing is the wanted result; any other error ends the clearing.
        if (auto s = key->DeleteValue(name); !s && !s.error().is(common::kNotExistCode)) return fail(s.error());
      }
    }
  } else if (entryCleared) {
    (void)resyncDefault();
  }
  (void)notifyProxyChanged();
  return common::ok();
}

common::Status SystemProxy::SetProxyCleanup(std::string_view addr) {
  std::string command;
  if (!addr.empty()) {
    // Checked before anything is written: the address ends up in a command
    // line that Windows runs at the next log-on.
    if (auto s = validateProxyAddress(addr); !s) return s;
  }
  auto opened = registry_.CreateKey(Hive::CurrentUser, platform::kRunOnceKey, RegAccess::Write);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<platform::RegistryKey> key = std::move(*opened);
  if (addr.empty()) {
    if (auto s = key->DeleteValue(kCleanupValueName); !s && !s.error().is(common::kNotExistCode)) return s;
    return common::ok();
  }
  // Needed only for writing, so deleting the entry works even when the path cannot be found. An
  // error here or in cleanupCommand leaves an earlier entry as it was.
  auto exe = exePath_();
  if (!exe) return std::unexpected(exe.error());
  auto text = cleanupCommand(*exe, addr);
  if (!text) return std::unexpected(text.error());
  return key->SetString(kCleanupValueName, *text);
}

void SystemProxy::FlushDNSCache() { inet_.FlushDnsCache(); }

SystemProxy& systemProxy() {
  static SystemProxy proxy(systemInet(), platform::systemRegistry());
  return proxy;
}

common::Status RestoreProxy(SystemProxy& proxy, std::string_view addr,
                            const std::function<bool(std::string_view addr)>& listening) {
  if (addr.empty()) return common::fail("restore proxy: no proxy address given; nothing was changed");
  if (auto s = validateProxyAddress(addr); !s) {
    return common::fail(common::Error("restore proxy: " + s.error().message() + "; nothing was changed", s.error()));
  }
  // Asked only after the address has passed the check. A listener there means the proxy is in use,
  // so success is returned with nothing changed.
  if (listening(addr)) return common::ok();
  return proxy.ClearSystemProxy(addr);
}

}  // namespace corvane::sys

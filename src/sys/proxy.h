#pragma once
// The Windows system proxy of the current user: pointed at the core's mixed
// listener after a connect and taken away again, on the LAN and on every
// dial-up or VPN phone-book entry, with the Internet Settings registry values
// as the fallback and a RunOnce entry that removes a proxy left behind by a
// crash at the next log-on.
//
// The operations keep no state and take no lock: the application serialises
// them. On Linux they run over RecordingInet and the registry stand-in, so
// the desktop's own proxy settings never change.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/registry.h"
#include "sys/inet.h"

namespace corvane::sys {

// The RunOnce value of the clean-up entry.
inline constexpr std::string_view kCleanupValueName = "CorvaneProxyCleanup";
// The command-line switch the clean-up entry starts the program with.
inline constexpr std::string_view kRestoreProxyFlag = "--restore-proxy=";

// "localhost;127.*;10.*;172.16.*;...;172.31.*;192.168.*;<local>": written on
// every connection and into the registry fallback.
const std::string& bypassList();

// Checks that addr is "host:port" as the program forms it (an IPv4 address
// or host name of letters, digits, dots and hyphens, or a bracketed IPv6
// address; a decimal port 1-65535), so that it can go into a command line.
[[nodiscard]] common::Status validateProxyAddress(std::string_view addr);

// The clean-up entry's text: "\"<exe>\" --restore-proxy=<addr>". An address
// that fails validateProxyAddress, or an executable path with a double
// quote or a control character, is refused.
[[nodiscard]] common::Result<std::string> cleanupCommand(const std::filesystem::path& exe, std::string_view addr);

class SystemProxy {
 public:
  using ExePathFn = std::function<common::Result<std::filesystem::path>()>;

  // exePath defaults to platform::ExecutablePath.
  SystemProxy(InetApi& inet, platform::Registry& registry, ExePathFn exePath = {});

  // Points every phone-book entry and the LAN at addr with the bypass list.
  // Fails only when the LAN's per-connection call and then the registry
  // fallback fail (the entries may already point at addr then).
  [[nodiscard]] common::Status SetSystemProxy(std::string_view addr);

  // Switches the proxy off on every connection whose proxy server is addr,
  // byte for byte; an empty addr switches it off everywhere. Always tells
  // running programs, also when it fails.
  [[nodiscard]] common::Status ClearSystemProxy(std::string_view addr);

  // A non-empty addr writes the clean-up entry; an empty one deletes it (a
  // missing entry is no error).
  [[nodiscard]] common::Status SetProxyCleanup(std::string_view addr);

  // Empties the system's DNS resolver cache; nothing when it cannot.
  void FlushDNSCache();

 private:
  std::vector<std::string> rasConnections();
  std::uint32_t connFlags(const Connection& conn);
  std::string connString(const Connection& conn, std::uint32_t option);
  common::Status setConnOptions(const Connection& conn, std::uint32_t flags, std::string_view server,
                                std::string_view bypass);
  common::Status setConnProxy(const Connection& conn, bool on, std::string_view server, std::string_view bypass);
  common::Status resyncDefault();
  common::Status notifyProxyChanged();

  InetApi& inet_;
  platform::Registry& registry_;
  ExePathFn exePath_;
};

// The process's system proxy over systemInet() and platform::systemRegistry().
SystemProxy& systemProxy();

// The work of a start by the clean-up entry: when nothing listens at addr
// any more (listening(addr) says no), the proxy left pointing at it is
// switched off. An empty or malformed address changes nothing and is an
// error: an empty one would switch the proxy off everywhere.
[[nodiscard]] common::Status RestoreProxy(SystemProxy& proxy, std::string_view addr,
                                          const std::function<bool(std::string_view addr)>& listening);

}  // namespace corvane::sys

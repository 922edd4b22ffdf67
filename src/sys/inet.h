#pragma once
// The thin layer under the system proxy: the WinINet per-connection options,
// the RAS phone-book enumeration and the DNS cache flush, one method per
// system call, so that the proxy logic above it runs and is tested
// everywhere. Texts are UTF-8 here and UTF-16 at the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::sys {

// Option numbers of INTERNET_PER_CONN_OPTION.
inline constexpr std::uint32_t kPerConnFlags = 1;
inline constexpr std::uint32_t kPerConnProxyServer = 2;
inline constexpr std::uint32_t kPerConnProxyBypass = 3;
inline constexpr std::uint32_t kPerConnFlagsUI = 10;
// Flag bits (the automatic script, 4, and detection, 8, are left alone).
inline constexpr std::uint32_t kProxyTypeDirect = 1;
inline constexpr std::uint32_t kProxyTypeProxy = 2;
// WinINet option numbers.
inline constexpr std::uint32_t kOptionPerConnection = 75;
inline constexpr std::uint32_t kOptionSettingsChanged = 39;
inline constexpr std::uint32_t kOptionRefresh = 37;
// RasEnumEntriesW: the answer when the room is too small, and the size of
// one RASENTRYNAMEW record in a 64-bit process.
inline constexpr std::uint32_t kErrorBufferTooSmall = 603;
inline constexpr std::size_t kRasEntryNameSize = 1048;

// One per-connection option: flags carry a number, the server and the
// bypass list a text (an empty text goes to the system as a null pointer).
struct PerConnOption {
  std::uint32_t option = 0;
  std::uint32_t number = 0;
  std::string text;
  friend bool operator==(const PerConnOption&, const PerConnOption&) = default;
};

// A connection: the name of a phone-book entry, or none for the LAN.
using Connection = std::optional<std::string>;

// What one RasEnumEntriesW call answered.
struct RasEnumResult {
  std::uint32_t status = 0;        // 0, kErrorBufferTooSmall or another error
  std::size_t bytes = 0;           // the byte count the system filled in
  std::size_t count = 0;           // the entry count the system filled in
  std::vector<std::string> names;  // the names of the records filled
};

class InetApi {
 public:
  virtual ~InetApi() = default;
  // InternetQueryOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) with a list
  // of one option; the answer in number or text.
  [[nodiscard]] virtual common::Result<PerConnOption> QueryOption(const Connection& conn, std::uint32_t option) = 0;
  // InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) with these
  // options in this order.
  [[nodiscard]] virtual common::Status SetOptions(const Connection& conn, std::span<const PerConnOption> options) = 0;
  // InternetSetOptionW(option) without a buffer.
  [[nodiscard]] virtual common::Status Notify(std::uint32_t option) = 0;
  // One RasEnumEntriesW call over all phone books with room for `room`
  // records.
  virtual RasEnumResult EnumEntries(std::size_t room) = 0;
  // DnsFlushResolverCache; nothing when it cannot be found.
  virtual void FlushDnsCache() = 0;
};

// The system's layer: WinINet on Windows; on Linux the process-wide
// RecordingInet (sys/recording_inet.h), which never touches the desktop's
// own proxy settings.
InetApi& systemInet();

}  // namespace corvane::sys

#pragma once
// The Windows registry as the program uses it: string, 32-bit number and
// binary values of keys under the current user's (and the machine's) hive.
// Win32 on Windows; on Linux a stand-in keeps each hive in one JSON file
// under a folder, locked across processes, so that Run values, RunOnce and
// the Internet Settings fallback can be written and checked in tests.
//
// Errors carry the system's own text; a missing key or value has
// common::kNotExistCode, other system errors "win32:<n>".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::platform {

enum class Hive { CurrentUser, LocalMachine };

enum class RegAccess { Read, Write, ReadWrite };

// Code of the error when a value exists with another type than asked for.
inline constexpr std::string_view kRegistryTypeCode = "registry.type";

// An open key. Closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // A REG_SZ or REG_EXPAND_SZ value (not expanded), without its trailing NUL.
  [[nodiscard]] virtual common::Result<std::string> GetString(std::string_view name) const = 0;
  // A REG_DWORD value.
  [[nodiscard]] virtual common::Result<std::uint32_t> GetDword(std::string_view name) const = 0;
  // A REG_BINARY value.
  [[nodiscard]] virtual common::Result<std::string> GetBinary(std::string_view name) const = 0;

  [[nodiscard]] virtual common::Status SetString(std::string_view name, std::string_view value) = 0;
  [[nodiscard]] virtual common::Status SetDword(std::string_view name, std::uint32_t value) = 0;
  [[nodiscard]] virtual common::Status SetBinary(std::string_view name, std::string_view value) = 0;

  // A missing value is an error with common::kNotExistCode, for callers to
  // decide whether that matters.
  [[nodiscard]] virtual common::Status DeleteValue(std::string_view name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key (path with backslashes, e.g.
  // "Software\\Microsoft\\Windows\\CurrentVersion\\Run").
  [[nodiscard]] virtual common::Result<std::unique_ptr<RegistryKey>> OpenKey(Hive hive, std::string_view path,
                                                                             RegAccess access) = 0;
  // Opens the key, creating it and its missing parents first.
  [[nodiscard]] virtual common::Result<std::unique_ptr<RegistryKey>> CreateKey(Hive hive, std::string_view path,
                                                                               RegAccess access) = 0;
};

// The process's registry: Win32 on Windows; on Linux a JsonFileRegistry in
// $CORVANE_REGISTRY_DIR when set, else "<data folder>/corvane/registry".
Registry& systemRegistry();

// Keys of the current user that several parts of the program touch.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kPersonalizeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The stand-in (the process's registry on Linux, and tests everywhere): "<folder>/HKEY_CURRENT_USER.json" and
// "<folder>/HKEY_LOCAL_MACHINE.json", each a map from key path to its values
// ({"type": "sz" | "dword" | "binary", "data": ...}, binary data in base64).
// Every operation reads the whole file under a lock on "<hive file>.lock"
// (and writes it whole, atomically, under an exclusive one), so several
// processes and threads may share a folder.
// Key and value names match without regard to case, as on Windows. A damaged
// file is reported, never overwritten.
class JsonFileRegistry final : public Registry {
 public:
  explicit JsonFileRegistry(std::filesystem::path folder);

#ifndef _WIN32
  // $CORVANE_REGISTRY_DIR when it is an absolute path, else
  // "<data folder>/corvane/registry" ($XDG_DATA_HOME or ~/.local/share).
  [[nodiscard]] static common::Result<std::filesystem::path> defaultFolder();
#endif

  [[nodiscard]] common::Result<std::unique_ptr<RegistryKey>> OpenKey(Hive hive, std::string_view path,
                                                                     RegAccess access) override;
  [[nodiscard]] common::Result<std::unique_ptr<RegistryKey>> CreateKey(Hive hive, std::string_view path,
                                                                       RegAccess access) override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace corvane::platform

// The Windows registry through the Win32 registry functions.
#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/win/win_text.h"
#include "platform/registry.h"

namespace corvane::platform {
namespace {

// Registry functions return their error instead of setting the last error.
common::Error regError(LSTATUS code) {
  // A missing key, path or value gets the shared not-exist code, so callers can tell it from real
  // failures; code 5, for example, becomes "win32:5".
  std::string c = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::string(common::kNotExistCode)
                                                                               : "win32:" + std::to_string(code);
  return common::Error(common::win::errorText(static_cast<unsigned long>(code)), std::move(c));
}

common::Error wrongType(std::string_view name) {
  return common::Error("registry value \"" + std::string(name) + "\" has another type", std::string(kRegistryTypeCode));
}

HKEY root(Hive h) { return h == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Asks for no more rights than needed: a key opened for Read refuses the setters, and one opened
// for Write refuses the getters.
REGSAM samOf(RegAccess a) {
  switch (a) {
    case RegAccess::Read: return KEY_QUERY_VALUE;
    case RegAccess::Write: return KEY_SET_VALUE;
    case RegAccess::ReadWrite: break;
  }
  return KEY_QUERY_VALUE | KEY_SET_VALUE;
}

// Owns an open key and closes it when destroyed. Getters fetch raw bytes through query and then
// check the type; setters turn their value into bytes for set.
class WinKey final : public RegistryKey {
 public:
  explicit WinKey(HKEY h) : h_(h) {}
  WinKey(const WinKey&) = delete;
  WinKey& operator=(const WinKey&) = delete;
  ~WinKey() override { RegCloseKey(h_); }

  common::Result<std::string> GetString(std::string_view name) const override {
    DWORD type = 0;
    auto data = query(name, type);
    if (!data) return std::unexpected(data.error());
    // An expandable string is returned as stored, with its %NAME% parts left alone.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return common::fail(wrongType(name));
    // The size is in bytes, so it is halved; an odd last byte is dropped (5 bytes give 2
    // characters). Stored strings may have no terminator, one or several, hence the trimming that
    // follows.
    std::wstring_view w(reinterpret_cast<const wchar_t*>(data->data()), data->size() / sizeof(wchar_t));
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return common::win::narrow(w);
  }

  common::Result<std::uint32_t> GetDword(std::string_view name) const override {
    DWORD type = 0;
    auto data = query(name, type);
    if (!data) return std::unexpected(data.error());
    // The size is checked as well, because the registry does not enforce it and the copy below
    // reads four bytes.
    if (type != REG_DWORD || data->size() != sizeof(DWORD)) return common::fail(wrongType(name));
    DWORD v = 0;
    std::memcpy(&v, data->data(), sizeof v);
    return static_cast<std::uint32_t>(v);
  }

  common::Result<std::string> GetBinary(std::string_view name) const override {
    DWORD type = 0;
    auto data = query(name, type);
    if (!data) return std::unexpected(data.error());
    if (type != REG_BINARY) return common::fail(wrongType(name));
    return std::string(reinterpret_cast<const char*>(data->data()), data->size());
  }

  common::Status SetString(std::string_view name, std::string_view value) override {
    std::wstring w = common::win::widen(value);
    // The terminator counts towards the stored size: "ab" is written as 6 bytes.
    return set(name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));
  }
  common::Status SetDword(std::string_view name, std::uint32_t value) override {
    DWORD v = value;
    return set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  common::Status SetBinary(std::string_view name, std::string_view value) override {
    return set(name, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()), value.size());
  }

  common::Status DeleteValue(std::string_view name) override {
    LSTATUS r = RegDeleteValueW(h_, common::win::widen(name).c_str());
    if (r != ERROR_SUCCESS) return common::fail(regError(r));
    return common::ok();
  }

 private:
  // Asks for the size, then reads, up to four times if the value keeps growing. type is set on
  // both calls, so it matches the bytes returned.
  common::Result<std::vector<unsigned char>> query(std::string_view name, DWORD& type) const {
    std::wstring w = common::win::widen(name);
    // The value may grow between the size query and the read: try again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = 0;
      LSTATUS r = RegQueryValueExW(h_, w.c_str(), nullptr, &type, nullptr, &size);
      if (r != ERROR_SUCCESS) return common::fail(regError(r));
      std::vector<unsigned char> buf(size);
      r = RegQueryValueExW(h_, w.c_str(), nullptr, &type, buf.empty() ? nullptr : buf.data(), &size);
      if (r == ERROR_MORE_DATA) continue;
      if (r != ERROR_SUCCESS) return common::fail(regError(r));
      // The value may also have shrunk since the size query; this drops the unused tail.
      buf.resize(size);
      return buf;
    }
    return common::fail(regError(ERROR_MORE_DATA));
  }

  common::Status set(std::string_view name, DWORD type, const BYTE* data, std::size_t size) {
    // The cast to DWORD would otherwise wrap: 0x100000000 bytes would be stored as 0.
    if (size > 0xffffffffu) return common::fail(regError(ERROR_INVALID_PARAMETER));
    LSTATUS r = RegSetValueExW(h_, common::win::widen(name).c_str(), 0, type, data, static_cast<DWORD>(size));
    if (r != ERROR_SUCCESS) return common::fail(regError(r));
    return common::ok();
  }

  HKEY h_;
};

class WinRegistry final : public Registry {
 public:
  // Fails with the not-exist code when the key is missing, where CreateKey would make it.
  common::Result<std::unique_ptr<RegistryKey>> OpenKey(Hive hive, std::string_view path, RegAccess access) override {
    HKEY h = nullptr;
    LSTATUS r = RegOpenKeyExW(root(hive), common::win::widen(path).c_str(), 0, samOf(access), &h);
    if (r != ERROR_SUCCESS) return common::fail(regError(r));
    return std::make_unique<WinKey>(h);
  }

  // Opens the key if it exists, else creates it along with missing parents; the result does not
  // tell which. The key outlives a restart.
  common::Result<std::unique_ptr<RegistryKey>> CreateKey(Hive hive, std::string_view path, RegAccess access) override {
    HKEY h = nullptr;
    LSTATUS r = RegCreateKeyExW(root(hive), common::win::widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                samOf(access), nullptr, &h, nullptr);
    if (r != ERROR_SUCCESS) return common::fail(regError(r));
    return std::make_unique<WinKey>(h);
  }
};

}  // namespace

// One shared object, built on first use. It holds no state; open keys belong to the callers.
Registry& systemRegistry() {
  static WinRegistry registry;
  return registry;
}

}  // namespace corvane::platform

#pragma once
// Data protection for the current user: bytes sealed so that only the same
// user account on the same computer can open them again. Windows data
// protection (CryptProtectData) on Windows; on Linux a stand-in that seals
// with AES-256-GCM under a random key kept in a file only the user can read.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected blob; errors from the system come back unchanged.
  [[nodiscard]] virtual common::Result<std::string> Protect(std::string_view plain) const = 0;
  // The plain bytes of a blob made by Protect for this user; a blob of
  // another user or computer, or a damaged one, is an error.
  [[nodiscard]] virtual common::Result<std::string> Unprotect(std::string_view blob) const = 0;
};

// The current user's data protection, shared by the whole process and safe
// to use from any thread.
const DataProtection& userDataProtection();

// The optional entropy mixed into every seal: 16 ASCII bytes, assembled at
// run time so that the text does not sit in the binary as one string. It must
// never change while files sealed with it may exist.
std::string dataProtectionEntropy();

#ifndef _WIN32
// The Linux stand-in. Its key is 32 random bytes in keyFile, created on the
// first Protect (exclusively, mode 0600); another key file stands for
// another user account.
class KeyFileDataProtection final : public DataProtection {
 public:
  explicit KeyFileDataProtection(std::filesystem::path keyFile, std::string entropy = dataProtectionEntropy());

  // "<data folder>/corvane/dataprotect.key", the data folder being
  // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
  [[nodiscard]] static common::Result<std::filesystem::path> defaultKeyFile();

  [[nodiscard]] common::Result<std::string> Protect(std::string_view plain) const override;
  [[nodiscard]] common::Result<std::string> Unprotect(std::string_view blob) const override;

  const std::filesystem::path& keyFile() const { return keyFile_; }

 private:
  std::filesystem::path keyFile_;
  std::string entropy_;
};
#endif

}  // namespace corvane::platform

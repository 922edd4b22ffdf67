#pragma once
// Data protection of separate user accounts in one test process.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/dataprotect.h"

namespace corvane::testing {

// The data protection of one user account named `account`, with its state
// under `keys`: what one account seals, another cannot open. On Linux the
// key-file stand-in; on Windows the user's own data protection with the
// account's name sealed inside, so that the system's DPAPI does the work.
#ifndef _WIN32
inline std::unique_ptr<platform::DataProtection> accountProtection(const std::filesystem::path& keys,
                                                                   const std::string& account) {
  return std::make_unique<platform::KeyFileDataProtection>(keys / (account + ".key"));
}
#else
class AccountProtection final : public platform::DataProtection {
 public:
  explicit AccountProtection(std::string account) : tag_(std::move(account) + '\n') {}
  common::Result<std::string> Protect(std::string_view plain) const override {
    return platform::userDataProtection().Protect(tag_ + std::string(plain));
  }
  common::Result<std::string> Unprotect(std::string_view blob) const override {
    auto plain = platform::userDataProtection().Unprotect(blob);
    if (!plain) return plain;
    if (!plain->starts_with(tag_)) return common::fail("sealed by another account");
    return plain->substr(tag_.size());
  }

 private:
  std::string tag_;
};

inline std::unique_ptr<platform::DataProtection> accountProtection(const std::filesystem::path&,
                                                                   const std::string& account) {
  return std::make_unique<AccountProtection>(account);
}
#endif

}  // namespace corvane::testing

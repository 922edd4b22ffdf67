// Windows data protection for the current user (CryptProtectData).
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "common/win/win_text.h"
#include "platform/dataprotect.h"

namespace corvane::platform {
namespace {

// No user interface may ever appear: the program seals and opens files
// without anyone at the screen (CRYPTPROTECT_UI_FORBIDDEN).
constexpr DWORD kFlags = 0x1;

// Frees a buffer the system allocated for a DATA_BLOB.
class LocalBlob {
 public:
  LocalBlob() = default;
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (blob.pbData) LocalFree(blob.pbData);
  }
  // Copies by length, so zero bytes inside the data are kept.
  std::string copy() const {
    return blob.cbData ? std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData) : std::string();
  }
  DATA_BLOB blob{0, nullptr};
};

// The blob only points into s, so the text behind s must outlive the system call.
DATA_BLOB input(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = s.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

class WindowsProtection final : public DataProtection {
 public:
  common::Result<std::string> Protect(std::string_view plain) const override {
    // The system takes lengths as a 32-bit DWORD; a larger size would be cut short by the cast in
    // input.
    if (plain.size() > 0xffffffffu) return common::fail("data protection: data too large");
    // Mixed into the protection as a second input: Unprotect succeeds only with the same bytes, so
    // a changed entropy value makes existing blobs unreadable. The named local keeps the bytes
    // alive while ent points at them.
    std::string entropy = dataProtectionEntropy();
    DATA_BLOB in = input(plain);
    DATA_BLOB ent = input(entropy);
    LocalBlob out;
    if (!CryptProtectData(&in, nullptr, &ent, nullptr, nullptr, kFlags, &out.blob)) {
      return common::fail(common::win::lastError("CryptProtectData"));
    }
    return out.copy();
  }

  common::Result<std::string> Unprotect(std::string_view blob) const override {
    if (blob.size() > 0xffffffffu) return common::fail("data protection: data too large");
    std::string entropy = dataProtectionEntropy();
    DATA_BLOB in = input(blob);
    DATA_BLOB ent = input(entropy);
    LocalBlob out;
    if (!CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, kFlags, &out.blob)) {
      return common::fail(common::win::lastError("CryptUnprotectData"));
    }
    // Order matters: copy first, then wipe the system's buffer, which LocalBlob frees on return.
    // Freeing alone would leave the plain text in memory.
    std::string plain = out.copy();
    if (out.blob.pbData) SecureZeroMemory(out.blob.pbData, out.blob.cbData);
    return plain;
  }
};

}  // namespace

const DataProtection& userDataProtection() {
  // Built on first use and then shared; it holds no state, so calls don't affect one another.
  static const WindowsProtection protection;
  return protection;
}

}  // namespace corvane::platform

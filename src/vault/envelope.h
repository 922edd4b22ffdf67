#pragma once
// The sealed envelope: the stored form of protected data. A small JSON
// document carrying bytes sealed either with a key derived from a password
// (PBKDF2-HMAC-SHA256, then AES-256-GCM) or with the current user's data
// protection. Used for a protected node file and for password-protected
// backups; what is sealed inside belongs to the caller.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/dataprotect.h"

namespace corvane::vault {

inline constexpr std::string_view kAppName = "Corvane";
inline constexpr std::string_view kKdfPassword = "PBKDF2-HMAC-SHA256";
inline constexpr std::string_view kKdfWindows = "DPAPI";

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::int64_t kIterations = 210000;
inline constexpr std::int64_t kMinIterations = 1;
inline constexpr std::int64_t kMaxIterations = 5000000;
// Parse looks for the "encrypted" key only this far into its input.
inline constexpr std::size_t kRecognitionWindow = 4096;

// The code of the wrong-password error; callers test for it with
// error.is(kErrWrongPassword) and show their own message.
inline constexpr std::string_view kErrWrongPassword = "ErrWrongPassword";
// The wrong-password error itself: text "wrong password".
common::Error ErrWrongPassword();

// The envelope record; the fields in the order of the written keys.
struct Envelope {
  std::string app;              // "app": not looked at when reading
  bool encrypted = false;       // "encrypted"
  std::string kdf;              // "kdf"
  std::int64_t iterations = 0;  // "iterations", left out when 0
  std::string salt;             // "salt", base64, left out when empty
  std::string iv;               // "iv", base64, left out when empty
  std::string data;             // "data", base64
};

// Reads an envelope record with the program's JSON record rules.
[[nodiscard]] common::Status readValue(const common::json& v, Envelope& out);
void writeJson(common::JsonWriter& w, const Envelope& e);
// The envelope as stored: indented by two spaces, no line end at the end.
[[nodiscard]] common::Result<std::string> writeEnvelope(const Envelope& e);

struct Parsed {
  Envelope envelope;  // what was read, even when it is not an envelope
  bool isEnvelope = false;
};

// Recognises an envelope: the quoted key "encrypted" within the first 4096
// bytes, the whole input readable as an Envelope, encrypted true and data
// not empty.
Parsed Parse(std::string_view bytes);

// A key derived from a password, kept so that later seals need no new
// derivation. It holds no copy of the password; treat it as immutable.
struct PasswordKey {
  std::string key;   // 32 bytes
  std::string salt;  // the bytes it was derived with
  std::int64_t iterations = 0;

  // A new envelope of plain under this key, with a fresh nonce.
  [[nodiscard]] common::Result<std::string> Seal(std::string_view plain) const;
};

// PBKDF2-HMAC-SHA256 of the password's bytes (a NUL is a byte like any
// other), 32 bytes long. Iterations outside 1..5000000: "文件已损坏".
[[nodiscard]] common::Result<std::string> Key(std::string_view password, std::string_view salt,
                                              std::int64_t iterations);

// A fresh random salt and the key derived with 210000 iterations.
[[nodiscard]] common::Result<PasswordKey> NewPasswordKey(std::string_view password);

// NewPasswordKey then Seal.
[[nodiscard]] common::Result<std::string> Encrypt(std::string_view plain, std::string_view password);

struct Opened {
  std::string plain;
  // The key the password gave, to seal again without a second derivation.
  PasswordKey key;
};

// Opens a password envelope. Errors: "不支持的加密方式：<kdf>" for any other
// kind, "文件已损坏" for bad base64 or iterations, ErrWrongPassword when the
// password does not open it.
[[nodiscard]] common::Result<Opened> Decrypt(std::string_view password, const Envelope& e);

// An envelope of plain sealed with data protection for the current user.
[[nodiscard]] common::Result<std::string> SealWindows(
    std::string_view plain, const platform::DataProtection& protection = platform::userDataProtection());

// Opens a data-protection envelope (the caller has checked its kdf).
[[nodiscard]] common::Result<std::string> OpenWindows(
    const Envelope& e, const platform::DataProtection& protection = platform::userDataProtection());

}  // namespace corvane::vault

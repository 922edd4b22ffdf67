#pragma once
// The few cryptographic primitives the program needs, behind one interface:
// OpenSSL on Linux, BCrypt on Windows. Byte strings are std::string (any
// bytes, NUL included); lengths are always passed, never implied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::platform::crypto {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kMd5Size = 16;
inline constexpr std::size_t kX25519KeySize = 32;

// Code of the error aesGcmOpen returns when the data does not authenticate
// (wrong key, nonce or associated data, tampered or truncated data).
inline constexpr std::string_view kAuthFailedCode = "crypto.authFailed";

// n bytes from the system's cryptographically secure random source. A
// failing source is an error; there is no fallback.
[[nodiscard]] common::Result<std::string> randomBytes(std::size_t n);

// PBKDF2 (RFC 8018) with HMAC-SHA-256; iterations must be at least 1.
[[nodiscard]] common::Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                                           std::uint32_t iterations, std::size_t keyLength);

// AES-256-GCM with a 12-byte nonce: the ciphertext (as long as plain)
// followed by the 16-byte tag.
[[nodiscard]] common::Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce,
                                                     std::string_view plain, std::string_view associatedData = {});
// The reverse of aesGcmSeal; an error with kAuthFailedCode when the sealed
// bytes do not authenticate or are shorter than the tag.
[[nodiscard]] common::Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                                                     std::string_view sealed, std::string_view associatedData = {});

// The 32-byte SHA-256 digest.
[[nodiscard]] common::Result<std::string> sha256(std::string_view data);
// SHA-256 over data given in pieces, so a large file is hashed without
// being held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds the next piece.
  [[nodiscard]] common::Status update(std::string_view data);
  // The 32-byte digest of every piece; nothing may be added after it.
  [[nodiscard]] common::Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 16-byte MD5 digest: only for naming content (cache file names),
// never for anything that must resist a forger.
[[nodiscard]] common::Result<std::string> md5(std::string_view data);

// An X25519 (RFC 7748) key pair, both keys 32 bytes in the RFC's byte order.
struct X25519KeyPair {
  std::string privateKey;
  std::string publicKey;
};

// A new key pair from the secure random source.
[[nodiscard]] common::Result<X25519KeyPair> x25519KeyPair();
// The public key of a 32-byte private key (the private key is clamped as
// the RFC says, so any 32 bytes are a key).
[[nodiscard]] common::Result<std::string> x25519PublicKey(std::string_view privateKey);

}  // namespace corvane::platform::crypto

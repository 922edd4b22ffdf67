// Cryptographic primitives on OpenSSL 3.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

#include "platform/crypto.h"
#include "platform/openssl_error.h"

namespace corvane::platform::crypto {
namespace {

// Every error of this file reads "crypto: <what>: <OpenSSL's reason>".
common::Error opensslError(std::string_view what) { return platform::opensslError("crypto: " + std::string(what)); }

// Lets unique_ptr free the context on every return path, the early error returns included.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL works on unsigned char. Both overloads point into the string's own buffer, so the
// pointer is valid only as long as that buffer.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs before startGcm in both aesGcmSeal and aesGcmOpen. OpenSSL reads the key and nonce through
// bare pointers and takes data lengths as int, so a short key would be read past its end and a
// length above INT_MAX would not survive the casts.
[[nodiscard]] common::Status checkGcmArgs(std::string_view key, std::string_view nonce, std::size_t dataLength,
                                          std::size_t associatedLength) {
  if (key.size() != kGcmKeySize) return common::fail("crypto: AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGcmNonceSize) return common::fail("crypto: AES-256-GCM needs a 12-byte nonce");
  if (dataLength > INT_MAX || associatedLength > INT_MAX) return common::fail("crypto: data too large");
  return common::ok();
}

// Starts an AES-256-GCM context for key and nonce and feeds the associated
// data.
[[nodiscard]] common::Result<CipherCtx> startGcm(bool encrypt, std::string_view key, std::string_view nonce,
                                                 std::string_view associatedData) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return common::fail(opensslError("cannot allocate a cipher context"));
  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // the key and nonce read, because the nonce is read with the length set before. The -1 in the
  // last call keeps the direction chosen in the first.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), -1) != 1) {
    return common::fail(opensslError("cannot start AES-256-GCM"));
  }
  if (!associatedData.empty()) {
    int n = 0;
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted. It has to go in before any of the text.
    if (EVP_CipherUpdate(ctx.get(), nullptr, &n, bytes(associatedData), static_cast<int>(associatedData.size())) != 1) {
      return common::fail(opensslError("AES-256-GCM failed"));
    }
  }
  return ctx;
}

}  // namespace

common::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > INT_MAX) return common::fail("crypto: random request too large");
  if (RAND_bytes(bytes(out), static_cast<int>(n)) != 1) {
    return common::fail(opensslError("the secure random source failed"));
  }
  return out;
}

common::Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                                             std::size_t keyLength) {
  // OpenSSL takes the count as int, so anything above INT_MAX would turn negative in the cast
  // below.
  if (iterations < 1 || iterations > INT_MAX) return common::fail("crypto: PBKDF2 iteration count out of range");
  // A length of -1 would make OpenSSL measure the password with strlen.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || keyLength == 0 || keyLength > INT_MAX) {
    return common::fail("crypto: PBKDF2 argument too large");
  }
  std::string out(keyLength, '\0');
  // A non-null pointer for empty inputs: OpenSSL treats a null password as
  // "no password" rather than the empty one.
  static const char kEmpty[1] = {0};
  const char* pass = password.empty() ? kEmpty : password.data();
  const unsigned char* saltBytes = salt.empty() ? reinterpret_cast<const unsigned char*>(kEmpty) : bytes(salt);
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), saltBytes, static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(keyLength), bytes(out)) != 1) {
    return common::fail(opensslError("PBKDF2 failed"));
  }
  return out;
}

// Returns the cipher text followed by the tag, so the result is kGcmTagSize bytes longer than
// plain. The nonce is not part of it: the caller must keep it for aesGcmOpen and must not use it
// again with the same key, which nothing here can check.
common::Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                                       std::string_view associatedData) {
  if (auto s = checkGcmArgs(key, nonce, plain.size(), associatedData.size()); !s) return std::unexpected(s.error());
  auto ctx = startGcm(true, key, nonce, associatedData);
  if (!ctx) return std::unexpected(ctx.error());
  std::string out(plain.size() + kGcmTagSize, '\0');
  int n = 0;
  // With empty plain text n stays 0 and the result is the tag alone.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), bytes(out), &n, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return common::fail(opensslError("AES-256-GCM failed"));
  }
  int tail = 0;
  // GCM adds no padding, so the bytes written must add up to exactly the plain size. The tag
  // exists only after the final call, and it goes right behind the cipher text.
  if (EVP_EncryptFinal_ex(ctx->get(), bytes(out) + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), bytes(out) + plain.size()) !=
          1) {
    return common::fail(opensslError("AES-256-GCM failed"));
  }
  return out;
}

// Splits off the trailing tag, decrypts the rest and returns it only once the tag has matched. A
// nonce, key or associated data of valid size that differs from the one used for sealing gives
// kAuthFailedCode, just as altered data does.
common::Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                       std::string_view associatedData) {
  if (auto s = checkGcmArgs(key, nonce, sealed.size(), associatedData.size()); !s) return std::unexpected(s.error());
  // Checked before the subtraction below, which would wrap around for input shorter than a tag.
  if (sealed.size() < kGcmTagSize) {
    return common::fail("crypto: message authentication failed", std::string(kAuthFailedCode));
  }
  const std::string_view cipher = sealed.substr(0, sealed.size() - kGcmTagSize);
  // A copy, because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data.
  std::string tag(sealed.substr(cipher.size()));
  auto ctx = startGcm(false, key, nonce, associatedData);
  if (!ctx) return std::unexpected(ctx.error());
  std::string out(cipher.size(), '\0');
  int n = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx->get(), bytes(out), &n, bytes(cipher), static_cast<int>(cipher.size())) != 1) {
    return common::fail(opensslError("AES-256-GCM failed"));
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), bytes(tag)) != 1) {
    return common::fail(opensslError("AES-256-GCM failed"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), bytes(out) + n, &tail) != 1) {
    // A mismatch is reported with its own code, so OpenSSL's queued errors are dropped here; left
    // in the queue, they could be taken for the reason of a later failure.
    ERR_clear_error();
    // Nothing of the unauthenticated plain text leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return common::fail("crypto: message authentication failed", std::string(kAuthFailedCode));
  }
  return out;
}

namespace {

// The one-shot path shared by sha256 and md5. The length must be the digest size of md, because
// EVP_Digest writes that many bytes without being told how large the buffer is.
common::Result<std::string> digest(const EVP_MD* md, const char* name, std::size_t length, std::string_view data) {
  std::string out(length, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &n, md, nullptr) != 1 || n != length) {
    return common::fail(opensslError(std::string(name) + " failed"));
  }
  return out;
}

}  // namespace

common::Result<std::string> sha256(std::string_view data) { return digest(EVP_sha256(), "SHA-256", kSha256Size, data); }

// Once failed is set it stays set, so every later update, and a first finish, reports an error.
// The first finish sets finished, after which both methods refuse to run.
struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  bool failed = false;
  bool finished = false;
};

// A constructor has no result to return, so a failed set-up is only recorded here and surfaces at
// the first update or finish.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->failed = !state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1;
}

// Defined here because unique_ptr can delete State only where the type is complete.
Sha256::~Sha256() = default;

common::Status Sha256::update(std::string_view data) {
  if (state_->finished) return common::fail("crypto: SHA-256 already finished");
  // Empty data skips the OpenSSL call but still reports an earlier failure.
  if (!state_->failed && !data.empty()) {
    state_->failed = EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1;
  }
  if (state_->failed) return common::fail(opensslError("SHA-256 failed"));
  return {};
}

common::Result<std::string> Sha256::finish() {
  if (state_->finished) return common::fail("crypto: SHA-256 already finished");
  // Set before the final call, so a finish that fails cannot be repeated either: the context takes
  // no more data after EVP_DigestFinal_ex without a new init.
  state_->finished = true;
  std::string out(kSha256Size, '\0');
  unsigned int n = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->ctx.get(), bytes(out), &n) != 1 || n != kSha256Size) {
    return common::fail(opensslError("SHA-256 failed"));
  }
  return out;
}

common::Result<std::string> md5(std::string_view data) { return digest(EVP_md5(), "MD5", kMd5Size, data); }

namespace {

// One raw key of an X25519 key object; a private key's copy is wiped on
// failure.
[[nodiscard]] common::Result<std::string> rawKey(const Pkey& key, bool privateKey) {
  std::string out(kX25519KeySize, '\0');
  std::size_t n = out.size();
  // On entry n is the size of the buffer, on return the number of bytes written, so a key of
  // another length is caught below.
  const int ok = privateKey ? EVP_PKEY_get_raw_private_key(key.get(), bytes(out), &n)
                            : EVP_PKEY_get_raw_public_key(key.get(), bytes(out), &n);
  if (ok != 1 || n != kX25519KeySize) {
    OPENSSL_cleanse(out.data(), out.size());
    return common::fail(opensslError("cannot read an X25519 key"));
  }
  return out;
}

}  // namespace

common::Result<X25519KeyPair> x25519KeyPair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* made = nullptr;
  // The chain stops at the first failing step, so a null ctx never reaches OpenSSL's key
  // generation. The finished key goes straight into Pkey, which frees it on every later return.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
    return common::fail(opensslError("cannot make an X25519 key pair"));
  }
  const Pkey key(made);
  auto priv = rawKey(key, true);
  if (!priv) return std::unexpected(priv.error());
  auto pub = rawKey(key, false);
  if (!pub) return std::unexpected(pub.error());
  return X25519KeyPair{std::move(*priv), std::move(*pub)};
}

// OpenSSL derives the public half while it builds the key object from the raw private key; rawKey
// then reads it back.
common::Result<std::string> x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kX25519KeySize) return common::fail("crypto: X25519 needs a 32-byte private key");
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  if (!key) return common::fail(opensslError("cannot read an X25519 private key"));
  return rawKey(key, false);
}

}  // namespace corvane::platform::crypto

// Cryptographic primitives on Windows CNG (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "platform/crypto.h"

namespace corvane::platform::crypto {
namespace {

// From ntstatus.h, which clashes with windows.h when both are included.
constexpr NTSTATUS kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// NTSTATUS is signed and failures have the top bit set, so 0xC000A002 is negative and counts as
// failed.
bool succeeded(NTSTATUS s) { return s >= 0; }

// Gives the status twice, in hex for the reader and in decimal as the error code: 0xC000A002
// becomes "0xC000A002" in the text and "ntstatus:3221266434" in the code. The casts to unsigned
// long keep a failing status from printing as a negative number.
common::Error statusError(std::string_view what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return common::Error("crypto: " + std::string(what) + ": NTSTATUS " + code,
                       "ntstatus:" + std::to_string(static_cast<unsigned long>(status)));
}

// Owner of one BCrypt handle, released by Close.
template <class H, auto Close>
class Handle {
 public:
  Handle() = default;
  // Copying is off because two owners of one handle would close it twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) Close(h_);
  }
  // For calls that hand back a new handle. Fill each Handle only once: a second write replaces the
  // first handle without closing it.
  H* put() { return &h_; }
  H get() const { return h_; }

 private:
  H h_ = nullptr;
};

// Handle calls Close with the handle alone, so this supplies the extra flags argument that closing
// a provider takes.
void closeAlgorithm(BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }

class Algorithm : public Handle<BCRYPT_ALG_HANDLE, closeAlgorithm> {
 public:
  NTSTATUS open(LPCWSTR id, ULONG flags) { return BCryptOpenAlgorithmProvider(put(), id, nullptr, flags); }
};
using Key = Handle<BCRYPT_KEY_HANDLE, BCryptDestroyKey>;
using Hash = Handle<BCRYPT_HASH_HANDLE, BCryptDestroyHash>;

// BCrypt takes non-const pointers for inputs it does not change. A one-byte
// stand-in keeps empty inputs non-null.
PUCHAR in(std::string_view s) {
  static UCHAR empty = 0;
  return s.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

// Narrows to 32 bits, so callers bound the length first, with tooLarge or by cutting the data into
// pieces; a length of 4 GiB + 5 would come out as 5.
ULONG size(std::string_view s) { return static_cast<ULONG>(s.size()); }

bool tooLarge(std::size_t n) { return n > 0x7fffffffu; }

// Shared by sealing and opening. dataLength is the plain text when sealing but cipher text plus
// tag when opening.
[[nodiscard]] common::Status checkGcmArgs(std::string_view key, std::string_view nonce, std::size_t dataLength,
                                          std::size_t associatedLength) {
  if (key.size() != kGcmKeySize) return common::fail("crypto: AES-256-GCM needs a 32-byte key");
  if (nonce.size() != kGcmNonceSize) return common::fail("crypto: AES-256-GCM needs a 12-byte nonce");
  if (tooLarge(dataLength) || tooLarge(associatedLength)) return common::fail("crypto: data too large");
  return common::ok();
}

// An AES key in GCM chaining mode; alg must outlive the key.
[[nodiscard]] common::Status gcmKey(Algorithm& alg, Key& key, std::string_view keyBytes) {
  // Order matters here: the chaining mode is set on the provider before the key is made, because
  // the key takes its mode from the provider at that moment.
  NTSTATUS s = alg.open(BCRYPT_AES_ALGORITHM, 0);
  if (!succeeded(s)) return common::fail(statusError("cannot open AES", s));
  s = BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE,
                        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                        static_cast<ULONG>(sizeof(BCRYPT_CHAIN_MODE_GCM)), 0);
  if (!succeeded(s)) return common::fail(statusError("cannot select GCM", s));
  // With a null buffer and size 0 BCrypt allocates the key object itself and frees it when the key
  // is destroyed.
  s = BCryptGenerateSymmetricKey(alg.get(), key.put(), nullptr, 0, in(keyBytes), size(keyBytes), 0);
  if (!succeeded(s)) return common::fail(statusError("cannot load the AES key", s));
  return common::ok();
}

// The GCM parameters of one call; tag points at the 16 tag bytes, written on
// sealing and read on opening.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string_view associatedData, PUCHAR tag) {
  // The struct keeps pointers, not copies: the nonce, the associated data and the tag buffer must
  // stay alive and in place until the BCrypt call returns.
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // Clears the struct and fills in its size and version, so it has to come before the other fields
  // are set.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = in(nonce);
  info.cbNonce = size(nonce);
  info.pbAuthData = associatedData.empty() ? nullptr : in(associatedData);
  info.cbAuthData = size(associatedData);
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  return info;
}

}  // namespace

common::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (tooLarge(n)) return common::fail("crypto: random request too large");
  // The null algorithm handle is allowed only together with the flag that picks the system's
  // preferred generator.
  NTSTATUS s = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!succeeded(s)) return common::fail(statusError("the secure random source failed", s));
  return out;
}

common::Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                                             std::size_t keyLength) {
  if (iterations < 1) return common::fail("crypto: PBKDF2 iteration count out of range");
  if (tooLarge(password.size()) || tooLarge(salt.size()) || keyLength == 0 || tooLarge(keyLength)) {
    return common::fail("crypto: PBKDF2 argument too large");
  }
  Algorithm prf;
  // The HMAC flag turns plain SHA-256 into the keyed function PBKDF2 is built on; the derivation
  // needs a provider opened this way.
  NTSTATUS s = prf.open(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!succeeded(s)) return common::fail(statusError("cannot open HMAC-SHA-256", s));
  std::string out(keyLength, '\0');
  s = BCryptDeriveKeyPBKDF2(prf.get(), in(password), size(password), in(salt), size(salt), iterations,
                            reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(keyLength), 0);
  if (!succeeded(s)) return common::fail(statusError("PBKDF2 failed", s));
  return out;
}

// Returns the cipher text with the tag appended. GCM adds no padding, so 5 plain bytes give 21
// sealed ones. The caller supplies the nonce and must never use one twice with the same key, as
// that breaks both the secrecy and the authentication of GCM.
common::Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                                       std::string_view associatedData) {
  if (auto st = checkGcmArgs(key, nonce, plain.size(), associatedData.size()); !st) {
    return std::unexpected(st.error());
  }
  // Declared before the key so that it is destroyed after it.
  Algorithm alg;
  Key k;
  if (auto st = gcmKey(alg, k, key); !st) return std::unexpected(st.error());
  // One spare byte: a null output pointer would turn the call into a size
  // query when the plain text is empty.
  std::string out(plain.size() + kGcmTagSize + 1, '\0');
  // The tag goes straight behind the cipher text. For 5 plain bytes the buffer has 22: cipher text
  // at 0 to 4, tag at 5 to 20, and the spare byte that the resize below drops.
  auto info = gcmInfo(nonce, associatedData, reinterpret_cast<PUCHAR>(out.data()) + plain.size());
  ULONG written = 0;
  // The IV arguments stay empty because GCM takes its nonce from info.
  NTSTATUS s = BCryptEncrypt(k.get(), in(plain), size(plain), &info, nullptr, 0, reinterpret_cast<PUCHAR>(out.data()),
                             size(plain), &written, 0);
  if (!succeeded(s) || written != plain.size()) return common::fail(statusError("AES-256-GCM failed", s));
  out.resize(plain.size() + kGcmTagSize);
  return out;
}

common::Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                       std::string_view associatedData) {
  if (auto st = checkGcmArgs(key, nonce, sealed.size(), associatedData.size()); !st) {
    return std::unexpected(st.error());
  }
  // Too short to hold a tag, so it gets the same error code as a wrong tag; callers need to handle
  // only one case for damaged input.
  if (sealed.size() < kGcmTagSize) {
    return common::fail("crypto: message authentication failed", std::string(kAuthFailedCode));
  }
  // Undoes the layout of aesGcmSeal: 21 sealed bytes split into 5 of cipher text and 16 of tag.
  const std::string_view cipher = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the info struct takes a writable tag pointer, while sealed is a read-only view.
  std::string tag(sealed.substr(cipher.size()));
  Algorithm alg;
  Key k;
  if (auto st = gcmKey(alg, k, key); !st) return std::unexpected(st.error());
  // The extra byte keeps the output pointer usable for an empty message, as in sealing.
  std::string out(cipher.size() + 1, '\0');
  auto info = gcmInfo(nonce, associatedData, reinterpret_cast<PUCHAR>(tag.data()));
  ULONG written = 0;
  NTSTATUS s = BCryptDecrypt(k.get(), in(cipher), size(cipher), &info, nullptr, 0, reinterpret_cast<PUCHAR>(out.data()),
                             size(cipher), &written, 0);
  if (s == kStatusAuthTagMismatch) {
    // Bytes decrypted under a wrong tag must not be used, so whatever was written is wiped before
    // the buffer is freed.
    SecureZeroMemory(out.data(), out.size());
    return common::fail("crypto: message authentication failed", std::string(kAuthFailedCode));
  }
  if (!succeeded(s) || written != cipher.size()) return common::fail(statusError("AES-256-GCM failed", s));
  out.resize(cipher.size());
  return out;
}

namespace {

// One-shot hash behind sha256 and md5. length must be exactly the algorithm's digest size, since
// BCryptFinishHash refuses another; name only goes into error texts.
common::Result<std::string> digest(LPCWSTR algorithm, const char* name, std::size_t length, std::string_view data) {
  if (tooLarge(data.size())) return common::fail("crypto: data too large");
  Algorithm alg;
  NTSTATUS s = alg.open(algorithm, 0);
  if (!succeeded(s)) return common::fail(statusError(std::string("cannot open ") + name, s));
  Hash h;
  s = BCryptCreateHash(alg.get(), h.put(), nullptr, 0, nullptr, 0, 0);
  if (!succeeded(s)) return common::fail(statusError(std::string(name) + " failed", s));
  // Empty data needs no call: finishing a fresh hash gives the digest of the empty message.
  if (!data.empty()) {
    s = BCryptHashData(h.get(), in(data), size(data), 0);
    if (!succeeded(s)) return common::fail(statusError(std::string(name) + " failed", s));
  }
  std::string out(length, '\0');
  s = BCryptFinishHash(h.get(), reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(length), 0);
  if (!succeeded(s)) return common::fail(statusError(std::string(name) + " failed", s));
  return out;
}

}  // namespace

common::Result<std::string> sha256(std::string_view data) {
  return digest(BCRYPT_SHA256_ALGORITHM, "SHA-256", kSha256Size, data);
}

// Members are destroyed in reverse order, so the hash goes before the provider it came from; keep
// alg declared first.
struct Sha256::State {
  Algorithm alg;
  Hash hash;
  NTSTATUS status = 0;  // the first failure
  bool finished = false;
};

// A constructor has no status to return, so a failure is kept in the state and reported by the
// next update or finish.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.status = s.alg.open(BCRYPT_SHA256_ALGORITHM, 0);
  if (succeeded(s.status)) s.status = BCryptCreateHash(s.alg.get(), s.hash.put(), nullptr, 0, nullptr, 0, 0);
}

// Defined here, where State is a complete type, because destroying state_ needs its full
// definition.
Sha256::~Sha256() = default;

// A failure sticks: once status is bad, later calls skip the hashing and report that same status
// again.
common::Status Sha256::update(std::string_view data) {
  State& s = *state_;
  if (s.finished) return common::fail("crypto: SHA-256 already finished");
  // BCrypt takes at most a ULONG at a time.
  while (succeeded(s.status) && !data.empty()) {
    // Pieces of at most 1 GiB, so size() cannot cut the length short: 2.5 GiB goes in as 1, 1 and
    // 0.5 GiB.
    const std::string_view piece = data.substr(0, 0x40000000);
    s.status = BCryptHashData(s.hash.get(), in(piece), size(piece), 0);
    data.remove_prefix(piece.size());
  }
  if (!succeeded(s.status)) return common::fail(statusError("SHA-256 failed", s.status));
  return {};
}

common::Result<std::string> Sha256::finish() {
  State& s = *state_;
  if (s.finished) return common::fail("crypto: SHA-256 already finished");
  // Set before the work, so a failed finish also closes the object to further calls.
  s.finished = true;
  std::string out(kSha256Size, '\0');
  if (succeeded(s.status)) {
    s.status = BCryptFinishHash(s.hash.get(), reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(kSha256Size), 0);
  }
  if (!succeeded(s.status)) return common::fail(statusError("SHA-256 failed", s.status));
  return out;
}

common::Result<std::string> md5(std::string_view data) { return digest(BCRYPT_MD5_ALGORITHM, "MD5", kMd5Size, data); }

}  // namespace corvane::platform::crypto

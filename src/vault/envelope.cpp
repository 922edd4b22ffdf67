#include "vault/envelope.h"

#include "common/base64.h"
#include "common/json_fields.h"
#include "i18n/i18n.h"
#include "platform/crypto.h"

namespace corvane::vault {
namespace {

using common::base64::Encoding;
using i18n::T;

[[nodiscard]] common::Result<std::string> gcmSeal(std::string_view key, std::string_view nonce,
                                                  std::string_view plain) {
  return platform::crypto::aesGcmSeal(key, nonce, plain);
}

// A nonce of the wrong length, short data and failed authentication all
// mean the password does not open the envelope.
[[nodiscard]] common::Result<std::string> gcmOpen(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return common::fail(ErrWrongPassword());
  auto plain = platform::crypto::aesGcmOpen(key, nonce, sealed);
  if (!plain && plain.error().is(platform::crypto::kAuthFailedCode)) return common::fail(ErrWrongPassword());
  return plain;
}

common::Error corrupted() { return common::Error(T("文件已损坏")); }

using common::field;
using common::Omit;

inline constexpr auto kEnvelopeFields = std::tuple{
    field("app", &Envelope::app),
    field("encrypted", &Envelope::encrypted),
    field("kdf", &Envelope::kdf),
    field("iterations", &Envelope::iterations, Omit::Empty),
    field("salt", &Envelope::salt, Omit::Empty),
    field("iv", &Envelope::iv, Omit::Empty),
    field("data", &Envelope::data),
};

}  // namespace

common::Error ErrWrongPassword() { return common::Error("wrong password", std::string(kErrWrongPassword)); }

common::Status readValue(const common::json& v, Envelope& out) {
  return common::readFields(v, out, kEnvelopeFields, "an envelope");
}

void writeJson(common::JsonWriter& w, const Envelope& e) { common::writeFields(w, e, kEnvelopeFields); }

common::Result<std::string> writeEnvelope(const Envelope& e) { return common::toJsonText(e, true); }

Parsed Parse(std::string_view bytes) {
  Parsed p;
  if (bytes.substr(0, kRecognitionWindow).find("\"encrypted\"") == std::string_view::npos) return p;
  auto doc = common::parseJson(bytes);
  if (!doc) return p;
  auto read = readValue(*doc, p.envelope);
  p.isEnvelope = read && p.envelope.encrypted && !p.envelope.data.empty();
  return p;
}

common::Result<std::string> Key(std::string_view password, std::string_view salt, std::int64_t iterations) {
  if (iterations < kMinIterations || iterations > kMaxIterations) return common::fail(corrupted());
  return platform::crypto::pbkdf2HmacSha256(password, salt, static_cast<std::uint32_t>(iterations), kKeySize);
}

common::Result<PasswordKey> NewPasswordKey(std::string_view password) {
  auto salt = platform::crypto::randomBytes(kSaltSize);
  if (!salt) return std::unexpected(salt.error());
  auto key = Key(password, *salt, kIterations);
  if (!key) return std::unexpected(key.error());
  return PasswordKey{std::move(*key), std::move(*salt), kIterations};
}

common::Result<std::string> PasswordKey::Seal(std::string_view plain) const {
  auto nonce = platform::crypto::randomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = gcmSeal(key, *nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  Envelope e;
  e.app = kAppName;
  e.encrypted = true;
  e.kdf = kKdfPassword;
  e.iterations = iterations;
  e.salt = common::base64::encode(salt, Encoding::Std);
  e.iv = common::base64::encode(*nonce, Encoding::Std);
  e.data = common::base64::encode(*sealed, Encoding::Std);
  return writeEnvelope(e);
}

common::Result<std::string> Encrypt(std::string_view plain, std::string_view password) {
  auto key = NewPasswordKey(password);
  if (!key) return std::unexpected(key.error());
  return key->Seal(plain);
}

common::Result<Opened> Decrypt(std::string_view password, const Envelope& e) {
  if (e.kdf != kKdfPassword) return common::fail(T("不支持的加密方式：") + e.kdf);
  auto salt = common::base64::decode(e.salt, Encoding::Std);
  auto nonce = common::base64::decode(e.iv, Encoding::Std);
  auto sealed = common::base64::decode(e.data, Encoding::Std);
  if (!salt || !nonce || !sealed) return common::fail(corrupted());
  if (e.iterations < kMinIterations || e.iterations > kMaxIterations) return common::fail(corrupted());
  // An envelope that cannot open under any password is refused before the
  // slow derivation; the answer is the one the derivation would lead to.
  if (nonce->size() != kNonceSize || sealed->size() < kTagSize) return common::fail(ErrWrongPassword());
  auto key = Key(password, *salt, e.iterations);
  if (!key) return std::unexpected(key.error());
  auto plain = gcmOpen(*key, *nonce, *sealed);
  if (!plain) return std::unexpected(plain.error());
  return Opened{std::move(*plain), PasswordKey{std::move(*key), std::move(*salt), e.iterations}};
}

common::Result<std::string> SealWindows(std::string_view plain, const platform::DataProtection& protection) {
  auto blob = protection.Protect(plain);
  if (!blob) return std::unexpected(blob.error());
  Envelope e;
  e.app = kAppName;
  e.encrypted = true;
  e.kdf = kKdfWindows;
  e.data = common::base64::encode(*blob, Encoding::Std);
  return writeEnvelope(e);
}

common::Result<std::string> OpenWindows(const Envelope& e, const platform::DataProtection& protection) {
  auto blob = common::base64::decode(e.data, Encoding::Std);
  if (!blob) return common::fail(corrupted());
  auto plain = protection.Unprotect(*blob);
  if (!plain) {
    // The system's reason stays as the cause; the user is told what it means.
    return common::fail(common::Error(T("无法解密：配置是在另一台电脑或另一个 Windows 账户下加密的，"
                                        "请在原来的电脑上导出备份再导入"),
                                      plain.error()));
  }
  return plain;
}

}  // namespace corvane::vault

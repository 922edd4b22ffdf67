#include "vault/envelope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/base64.h"
#include "platform/crypto.h"
#include "testing/account_protection.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "testing/testdata.h"

namespace corvane::vault {
namespace {

using corvane::testing::Succeeded;

namespace fs = std::filesystem;
using common::base64::Encoding;

const char* const kCorrupted = "文件已损坏";
const char* const kOtherAccount =
    "无法解密：配置是在另一台电脑或另一个 Windows 账户下加密的，"
    "请在原来的电脑上导出备份再导入";

std::string readFixture(std::string_view name) { return corvane::testing::testdataFile(name); }

std::string b64(std::string_view s) { return common::base64::encode(s, Encoding::Std); }

std::string unb64(std::string_view s) {
  auto r = common::base64::decode(s, Encoding::Std);
  EXPECT_TRUE(r) << s;
  return r.value_or("");
}

// A key with few iterations: the envelope logic does not depend on the count,
// and 210000-iteration derivations are kept to the tests that need them.
PasswordKey quickKey(std::string_view password, std::int64_t iterations = 1000) {
  const std::string salt = "0123456789abcdef";
  return PasswordKey{Key(password, salt, iterations).value(), salt, iterations};
}

Envelope sealedEnvelope(const PasswordKey& key, std::string_view plain) {
  auto text = key.Seal(plain);
  EXPECT_THAT(text, Succeeded());
  auto parsed = Parse(text.value_or(""));
  EXPECT_TRUE(parsed.isEnvelope);
  return parsed.envelope;
}

TEST(ErrWrongPassword, IsTestedByCode) {
  const common::Error e = ErrWrongPassword();
  EXPECT_EQ(e.message(), "wrong password");
  EXPECT_TRUE(e.is(kErrWrongPassword));
}

TEST(Envelope, PasswordRoundTripKeepsSaltAndChangesNonce) {
  auto key = NewPasswordKey("hunter22");
  ASSERT_THAT(key, Succeeded());
  EXPECT_EQ(key->key.size(), 32u);
  EXPECT_EQ(key->salt.size(), 16u);
  EXPECT_EQ(key->iterations, 210000);

  const std::string plain = R"({"groups":[{"id":1}]})";
  const Envelope a = sealedEnvelope(*key, plain);
  const Envelope b = sealedEnvelope(*key, plain);
  EXPECT_EQ(a.salt, b.salt);
  EXPECT_EQ(unb64(a.salt), key->salt);
  EXPECT_EQ(a.iterations, 210000);
  EXPECT_EQ(b.iterations, 210000);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.data, b.data);

  for (const Envelope* e : {&a, &b}) {
    auto opened = Decrypt("hunter22", *e);
    ASSERT_THAT(opened, Succeeded());
    EXPECT_EQ(opened->plain, plain);
    EXPECT_EQ(opened->key.key, key->key);
    EXPECT_EQ(opened->key.salt, key->salt);
    EXPECT_EQ(opened->key.iterations, 210000);
  }
}

TEST(Envelope, EncryptMakesANewSaltEachTime) {
  auto one = Encrypt("backup", "pw");
  auto two = Encrypt("backup", "pw");
  ASSERT_TRUE(one && two);
  const Envelope a = Parse(*one).envelope, b = Parse(*two).envelope;
  EXPECT_NE(a.salt, b.salt);
  auto opened = Decrypt("pw", a);
  ASSERT_THAT(opened, Succeeded());
  EXPECT_EQ(opened->plain, "backup");
}

// An envelope written elsewhere (Python's hashlib and cryptography) opens,
// and the program writes the same record back byte for byte.
TEST(Envelope, OpensAnIndependentlyWrittenEnvelope) {
  const std::string text = readFixture("password_envelope.json");
  const Parsed parsed = Parse(text);
  ASSERT_TRUE(parsed.isEnvelope);
  EXPECT_EQ(writeEnvelope(parsed.envelope).value_or(""), text);

  static constexpr char kPassword[] = "correct horse \xe2\x98\x83\0battery";
  const std::string password(kPassword, sizeof kPassword - 1);
  auto opened = Decrypt(password, parsed.envelope);
  ASSERT_THAT(opened, Succeeded());
  EXPECT_EQ(opened->plain, readFixture("password_envelope.plain"));
  EXPECT_EQ(opened->key.key, std::string("\x58\x55\x67\x63\xef\x58\xf3\x9a\x12\x08\xdf\xa1\x21\x5b\xe9\xf2"
                                         "\x16\x45\x1e\xfc\xbc\xc3\x73\x12\x68\x81\x26\x4c\x49\xf2\xf9\x1a",
                                         32));
  EXPECT_EQ(opened->key.iterations, 210000);
  // The password ends at its length, not at its NUL.
  auto cut = Decrypt("correct horse \xe2\x98\x83", parsed.envelope);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(kErrWrongPassword));
}

TEST(Envelope, PasswordEnvelopeBytes) {
  const PasswordKey key = quickKey("pw");
  const std::string plain = "hello, world";
  auto text = key.Seal(plain);
  ASSERT_TRUE(text);
  const Envelope e = Parse(*text).envelope;
  EXPECT_EQ(*text,
            "{\n"
            "  \"app\": \"Corvane\",\n"
            "  \"encrypted\": true,\n"
            "  \"kdf\": \"PBKDF2-HMAC-SHA256\",\n"
            "  \"iterations\": 1000,\n"
            "  \"salt\": \"MDEyMzQ1Njc4OWFiY2RlZg==\",\n"
            "  \"iv\": \"" +
                e.iv +
                "\",\n"
                "  \"data\": \"" +
                e.data +
                "\"\n"
                "}");
  const std::string nonce = unb64(e.iv), sealed = unb64(e.data);
  ASSERT_EQ(nonce.size(), 12u);
  ASSERT_EQ(sealed.size(), plain.size() + 16);
  // The sealed bytes are plain AES-256-GCM output with no associated data.
  EXPECT_EQ(platform::crypto::aesGcmOpen(key.key, nonce, sealed).value_or("?"), plain);
  EXPECT_EQ(platform::crypto::aesGcmSeal(key.key, nonce, plain).value_or("?"), sealed);
}

TEST(Envelope, PasswordHoldingNulIsUsedWhole) {
  const std::string password("ab\0cd", 5);
  const Envelope e = sealedEnvelope(quickKey(password), "x");
  EXPECT_EQ(Decrypt(password, e).value().plain, "x");
  for (std::string_view other : {std::string_view("ab"), std::string_view("ab\0c", 4), std::string_view("abcd")}) {
    auto r = Decrypt(other, e);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrWrongPassword));
  }
}

TEST(Envelope, AppNameIsNotLookedAt) {
  Envelope e = sealedEnvelope(quickKey("pw"), "nodes");
  for (const char* app : {"SomethingElse", ""}) {
    e.app = app;
    auto r = Decrypt("pw", e);
    ASSERT_TRUE(r) << app;
    EXPECT_EQ(r->plain, "nodes");
  }
}

TEST(Envelope, EmptyPlainTextRoundTrips) {
  const Envelope e = sealedEnvelope(quickKey("pw"), "");
  EXPECT_EQ(unb64(e.data).size(), 16u);
  EXPECT_EQ(Decrypt("pw", e).value().plain, "");
}

TEST(Envelope, DecryptErrors) {
  const PasswordKey key = quickKey("pw");
  const Envelope good = sealedEnvelope(key, "secret nodes");
  std::string flipped = unb64(good.data);
  flipped[0] ^= 1;

  struct Case {
    const char* name;
    std::string password;
    std::function<void(Envelope&)> change;
    std::string message;  // empty: the wrong-password error
  };
  const Case cases[] = {
      {"wrong password", "pw2", [](Envelope&) {}, ""},
      {"Windows envelope", "pw", [](Envelope& e) { e.kdf = "DPAPI"; }, "不支持的加密方式：DPAPI"},
      {"kdf compared exactly", "pw", [](Envelope& e) { e.kdf = "pbkdf2-hmac-sha256"; },
       "不支持的加密方式：pbkdf2-hmac-sha256"},
      {"missing kdf", "pw", [](Envelope& e) { e.kdf.clear(); }, "不支持的加密方式："},
      {"bad salt, right password", "pw", [](Envelope& e) { e.salt = "MDEyMzQ1Njc4OWFiY2RlZg="; }, kCorrupted},
      {"bad iv", "pw", [](Envelope& e) { e.iv = "!!!!"; }, kCorrupted},
      {"bad data", "pw", [](Envelope& e) { e.data += "A"; }, kCorrupted},
      {"url-safe alphabet", "pw", [](Envelope& e) { e.data = "-_-_"; }, kCorrupted},
      {"bad base64 beats a wrong password", "wrong", [](Envelope& e) { e.salt = "@"; }, kCorrupted},
      {"iterations 0", "pw", [](Envelope& e) { e.iterations = 0; }, kCorrupted},
      {"iterations negative", "pw", [](Envelope& e) { e.iterations = -1000; }, kCorrupted},
      {"iterations 5000001", "pw", [](Envelope& e) { e.iterations = 5000001; }, kCorrupted},
      {"bad iterations beat a bad iv", "pw",
       [](Envelope& e) {
         e.iterations = 0;
         e.iv = b64(std::string(16, 'n'));
       },
       kCorrupted},
      // 5000000 is in range: the envelope fails only on its 16-byte nonce.
      {"iterations 5000000 accepted", "pw",
       [](Envelope& e) {
         e.iterations = 5000000;
         e.iv = b64(std::string(16, 'n'));
       },
       ""},
      {"16-byte iv", "pw", [](Envelope& e) { e.iv = b64(std::string(16, 'n')); }, ""},
      {"missing iv", "pw", [](Envelope& e) { e.iv.clear(); }, ""},
      {"data shorter than the tag", "pw", [](Envelope& e) { e.data = b64(std::string(15, 'd')); }, ""},
      {"tampered data", "pw", [&](Envelope& e) { e.data = b64(flipped); }, ""},
      {"other salt", "pw", [](Envelope& e) { e.salt = b64("fedcba9876543210"); }, ""},
      {"other iterations", "pw", [](Envelope& e) { e.iterations = 999; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = good;
    c.change(e);
    auto r = Decrypt(c.password, e);
    ASSERT_FALSE(r);
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().is(kErrWrongPassword)) << r.error().message();
      EXPECT_EQ(r.error().message(), "wrong password");
    } else {
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_FALSE(r.error().is(kErrWrongPassword));
    }
  }
}

// Go's standard decoder skips line breaks anywhere in base64: an envelope
// whose fields were wrapped by an editor still opens.
TEST(Envelope, LineBreaksInsideBase64AreIgnored) {
  Envelope e = sealedEnvelope(quickKey("pw"), "wrapped nodes");
  e.salt.insert(4, "\r\n");
  e.iv.insert(e.iv.size() - 1, "\n");
  e.data.insert(1, "\r");
  e.data += "\r\n";
  auto r = Decrypt("pw", e);
  ASSERT_THAT(r, Succeeded());
  EXPECT_EQ(r->plain, "wrapped nodes");
  EXPECT_EQ(r->key.salt, "0123456789abcdef");

  // Padding is still required.
  e.salt = b64("0123456789abcdef");
  ASSERT_TRUE(e.salt.ends_with("=="));
  e.salt.resize(e.salt.size() - 2);
  auto unpadded = Decrypt("pw", e);
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().message(), kCorrupted);
}

TEST(Envelope, MissingIterationsKeyIsCorrupted) {
  std::string text = quickKey("pw").Seal("x").value();
  const auto at = text.find("  \"iterations\": 1000,\n");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, std::string_view("  \"iterations\": 1000,\n").size());
  const Parsed p = Parse(text);
  ASSERT_TRUE(p.isEnvelope);
  auto r = Decrypt("pw", p.envelope);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCorrupted);
}

TEST(Key, IterationBounds) {
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{5000001}, std::int64_t{1} << 32}) {
    auto r = Key("pw", "salt", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), kCorrupted);
  }
  // The published PBKDF2-HMAC-SHA256 answer for "password"/"salt", one round.
  auto one = Key("password", "salt", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::string("\x12\x0f\xb6\xcf\xfc\xf8\xb3\x2c\x43\xe7\x22\x52\x56\xc4\xf8\x37"
                              "\xa8\x65\x48\xc9\x2c\xcc\x35\x48\x08\x05\x98\x7c\xb7\x0b\xe1\x7b",
                              32));
}

struct ParseCase {
  const char* name;
  std::string input;
  bool isEnvelope;
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(Parse, Recognition) {
  const std::string body = R"({"encrypted": true, "kdf": "DPAPI", "data": "eA=="})";
  // Leading white space puts the quoted key where we want it: body[1] is
  // its opening quote, so n spaces place it at byte n + 1.
  const ParseCase cases[] = {
      {"plain envelope", body, true},
      {"marker ends at byte 4096", spaces(4096 - 12) + body, true},
      {"marker crosses byte 4096", spaces(4096 - 11) + body, false},
      {"marker after byte 4096", spaces(5000) + body, false},
      {"encrypted false", R"({"encrypted": false, "data": "eA=="})", false},
      {"encrypted missing, key quoted in a value", R"({"note": "encrypted", "data": "eA=="})", false},
      {"data empty", R"({"encrypted": true, "data": ""})", false},
      {"data missing", R"({"encrypted": true, "kdf": "DPAPI"})", false},
      {"data null", R"({"encrypted": true, "data": null})", false},
      {"not JSON", R"({"encrypted": true, "data": "eA==")", false},
      {"trailing text", body + " x", false},
      {"array", R"(["encrypted", true])", false},
      {"string", R"("encrypted")", false},
      {"encrypted is a string", R"({"encrypted": "true", "data": "eA=="})", false},
      {"iterations is a string", R"({"encrypted": true, "iterations": "210000", "data": "eA=="})", false},
      {"iterations is a fraction", R"({"encrypted": true, "iterations": 1.5, "data": "eA=="})", false},
      {"data is a number", R"({"encrypted": true, "data": 5})", false},
      {"marker is case-sensitive", R"({"ENCRYPTED": true, "data": "eA=="})", false},
      {"fields matched without case", R"({"encrypted": true, "DATA": "eA==", "Kdf": "DPAPI"})", true},
      {"unknown keys ignored", R"({"encrypted": true, "data": "eA==", "extra": [1, {"a": null}]})", true},
      {"app another product", R"({"app": "Other", "encrypted": true, "data": "eA=="})", true},
      {"empty", "", false},
      {"node file", R"({"groups": [], "nodes": []})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.input).isEnvelope, c.isEnvelope) << c.name;
  }
}

TEST(Parse, ReturnsTheFieldsRead) {
  const Parsed p = Parse(R"({"App": "Corvane", "encrypted": true, "kdf": "PBKDF2-HMAC-SHA256",
                             "iterations": 5, "salt": "c2FsdA==", "iv": "aXY=", "data": "ZGF0YQ=="})");
  ASSERT_TRUE(p.isEnvelope);
  EXPECT_EQ(p.envelope.app, "Corvane");
  EXPECT_EQ(p.envelope.kdf, "PBKDF2-HMAC-SHA256");
  EXPECT_EQ(p.envelope.iterations, 5);
  EXPECT_EQ(p.envelope.salt, "c2FsdA==");
  EXPECT_EQ(p.envelope.iv, "aXY=");
  EXPECT_EQ(p.envelope.data, "ZGF0YQ==");

  const Parsed off = Parse(R"({"encrypted": false, "kdf": "DPAPI", "data": "eA=="})");
  EXPECT_FALSE(off.isEnvelope);
  EXPECT_EQ(off.envelope.kdf, "DPAPI");
}

// Data protection for tests: the Linux stand-in with its key files in a
// private folder; another key file stands for another account.
class WindowsEnvelopeTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(WindowsEnvelopeTest, RoundTripAndExactKeys) {
  auto userAccount = testing::accountProtection(dir_, "user");
  const platform::DataProtection& user = *userAccount;
  auto text = SealWindows("nodes", user);
  ASSERT_THAT(text, Succeeded());
  const Parsed p = Parse(*text);
  ASSERT_TRUE(p.isEnvelope);
  EXPECT_EQ(*text,
            "{\n"
            "  \"app\": \"Corvane\",\n"
            "  \"encrypted\": true,\n"
            "  \"kdf\": \"DPAPI\",\n"
            "  \"data\": \"" +
                p.envelope.data +
                "\"\n"
                "}");
  EXPECT_EQ(p.envelope.data, b64(unb64(p.envelope.data)));
  auto plain = OpenWindows(p.envelope, user);
  ASSERT_THAT(plain, Succeeded());
  EXPECT_EQ(*plain, "nodes");

  // The caller checks the kind; a password envelope's kdf is no concern here.
  Envelope relabelled = p.envelope;
  relabelled.kdf = "PBKDF2-HMAC-SHA256";
  EXPECT_EQ(OpenWindows(relabelled, user).value_or("?"), "nodes");

  auto d = Decrypt("pw", p.envelope);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "不支持的加密方式：DPAPI");
}

TEST_F(WindowsEnvelopeTest, AnotherAccountCannotOpen) {
  auto userAccount = testing::accountProtection(dir_, "user");
  auto otherAccount = testing::accountProtection(dir_, "other");
  const platform::DataProtection& user = *userAccount;
  const platform::DataProtection& other = *otherAccount;
  ASSERT_TRUE(other.Protect("make other's key"));
  const Parsed p = Parse(SealWindows("nodes", user).value());
  ASSERT_TRUE(p.isEnvelope);
  auto r = OpenWindows(p.envelope, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kOtherAccount);
}

TEST_F(WindowsEnvelopeTest, BadBase64IsCorrupted) {
  auto userAccount = testing::accountProtection(dir_, "user");
  const platform::DataProtection& user = *userAccount;
  Envelope e;
  e.encrypted = true;
  e.kdf = "DPAPI";
  e.data = "eA=";
  auto r = OpenWindows(e, user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kCorrupted);
}

class FailingProtection final : public platform::DataProtection {
 public:
  common::Result<std::string> Protect(std::string_view) const override {
    return common::fail("CryptProtectData: Access is denied", "win32:5");
  }
  common::Result<std::string> Unprotect(std::string_view) const override {
    return common::fail("CryptUnprotectData: Access is denied", "win32:5");
  }
};

TEST(WindowsEnvelope, ProtectionFailureIsReturnedUnchanged) {
  auto r = SealWindows("nodes", FailingProtection());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CryptProtectData: Access is denied");
  EXPECT_TRUE(r.error().is("win32:5"));
}

}  // namespace
}  // namespace corvane::vault

// Known-answer tests of the cryptographic primitives: the same vectors hold
// for every implementation behind platform/crypto.h.
#include "platform/crypto.h"
#include "common/hex.h"
#include "testing/result_matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace corvane::platform::crypto {
namespace {

using corvane::testing::Succeeded;

// Turns each pair of hex digits into one byte: "4a4b" gives "JK". A last odd digit is dropped, and
// a pair that does not start with a hex digit makes std::stoi throw, which fails the test.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The expected values are lowercase and are compared as text, so the digits must be lowercase as
// well.
std::string hex(std::string_view bytes) { return common::hexLower(bytes); }

struct Pbkdf2Case {
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  std::string derived;  // hex
};

TEST(Pbkdf2HmacSha256, KnownAnswers) {
  // The strings with a NUL are built with explicit lengths, 9 and 5; from the bare literals they
  // would end at the NUL, as "pass" and "sa".
  const Pbkdf2Case cases[] = {
      // RFC 7914 section 11.
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      // The widely published HMAC-SHA-256 counterparts of RFC 6070.
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      // A NUL inside the password and the salt counts like any other byte.
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + std::to_string(c.iterations));
    // Two hex digits make a byte, so the table also sets the key length: 128 digits ask for 64
    // bytes. That is more than one 32-byte HMAC-SHA-256 block, so the joining of blocks is tested;
    // the 40-byte answer tests cutting the second one short.
    auto got = pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.derived.size() / 2);
    ASSERT_THAT(got, Succeeded());
    EXPECT_EQ(hex(*got), c.derived);
  }
}

// Empty inputs must give a real key, not an error, even where an implementation passes a zero
// length to its library.
TEST(Pbkdf2HmacSha256, EmptyPasswordAndSaltAreValidInputs) {
  // The answer of Python's hashlib.pbkdf2_hmac for the same inputs.
  auto empty = pbkdf2HmacSha256("", "", 1, 32);
  ASSERT_THAT(empty, Succeeded());
  EXPECT_EQ(hex(*empty), "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad");
}

// The refusal comes back as a Result that tests false, so a caller cannot mistake it for a derived
// key.
TEST(Pbkdf2HmacSha256, RefusesZeroIterations) { EXPECT_FALSE(pbkdf2HmacSha256("password", "salt", 0, 32)); }

// The ciphertext and tag are kept apart, as in the paper; the tests join them in the order
// aesGcmSeal returns them.
struct GcmCase {
  const char* name;
  std::string key, nonce, plain, aad, cipher, tag;  // hex
};

// The 256-bit-key test cases 13 to 16 of the original GCM paper (McGrew and
// Viega).
const GcmCase kGcmCases[] = {
    {"13", std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswers) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(std::string("test case ") + c.name);
    // Case 13 has no plaintext and no associated data, so its sealed form is the 16-byte tag
    // alone.
    auto sealed = aesGcmSeal(unhex(c.key), unhex(c.nonce), unhex(c.plain), unhex(c.aad));
    ASSERT_THAT(sealed, Succeeded());
    EXPECT_EQ(hex(*sealed), c.cipher + c.tag);
    // Opens what was just sealed, so both directions must agree with the table and with each
    // other.
    auto opened = aesGcmOpen(unhex(c.key), unhex(c.nonce), *sealed, unhex(c.aad));
    ASSERT_THAT(opened, Succeeded());
    EXPECT_EQ(hex(*opened), c.plain);
  }
}

TEST(AesGcm, AnyChangeFailsAuthentication) {
  // Case 16 is the one with associated data, so removing it is a real change; in the other cases
  // the "no associated data" row would equal the valid input and open.
  const GcmCase& c = kGcmCases[3];
  const std::string key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad);
  // 60 bytes of ciphertext and 16 of tag, 76 in all. Index 5 therefore falls in the ciphertext and
  // back() in the tag.
  const std::string sealed = unhex(c.cipher + c.tag);

  std::string otherKey = key;
  // One flipped bit is the smallest change there is, so a check that skipped any of these bytes
  // would be noticed.
  otherKey[31] ^= 1;
  std::string otherNonce = nonce;
  otherNonce[0] ^= 1;
  std::string flippedCipher = sealed;
  flippedCipher[5] ^= 0x80;
  std::string flippedTag = sealed;
  flippedTag.back() ^= 1;
  struct Case {
    const char* name;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"other key", otherKey, nonce, sealed, aad},
      {"other nonce", key, otherNonce, sealed, aad},
      {"flipped cipher byte", key, nonce, flippedCipher, aad},
      {"flipped tag byte", key, nonce, flippedTag, aad},
      {"other associated data", key, nonce, sealed, aad + "x"},
      {"no associated data", key, nonce, sealed, ""},
      {"truncated", key, nonce, sealed.substr(0, sealed.size() - 1), aad},
      {"shorter than the tag", key, nonce, sealed.substr(0, 15), aad},
      {"empty", key, nonce, "", aad},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Inputs of 15 and 0 bytes have no room for a tag and must fail in the same way. Taking the
    // tag size from such a length would wrap around in std::size_t, so the length has to be tested
    // first.
    auto opened = aesGcmOpen(k.key, k.nonce, k.sealed, k.aad);
    ASSERT_FALSE(opened);
    // Callers tell data that does not authenticate from other errors by this code, so failing with
    // just any error is not enough.
    EXPECT_TRUE(opened.error().is(kAuthFailedCode));
  }
}

TEST(AesGcm, RefusesWrongKeyAndNonceSizes) {
  // A 16-byte key is valid for AES-128, and GCM itself allows other nonce lengths, but this
  // interface takes 32 and 12 bytes only. The 20 sealed bytes are longer than a tag, so the 8-byte
  // nonce is what gets refused.
  const std::string key(32, 'k'), nonce(12, 'n');
  for (auto r : {aesGcmSeal(key.substr(0, 16), nonce, "x"), aesGcmSeal(key, std::string(16, 'n'), "x"),
                 aesGcmOpen(key, nonce.substr(0, 8), std::string(20, 'x'))}) {
    ASSERT_FALSE(r);
    // A wrong size is a caller's mistake and must not look like tampered data.
    EXPECT_FALSE(r.error().is(kAuthFailedCode)) << r.error().message();
  }
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    // The 56-byte input is an edge: padding needs at least 9 more bytes, 65 in all, so it spills
    // into a second 64-byte block.
    std::string in, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto d = sha256(c.in);
    ASSERT_THAT(d, Succeeded());
    // The message shows ten characters at most, or a failure would print a million.
    EXPECT_EQ(hex(*d), c.digest) << c.in.substr(0, 10);
    // The same bytes in uneven pieces, an empty one among them.
    Sha256 pieces;
    std::string_view rest = c.in;
    ASSERT_THAT(pieces.update(rest.substr(0, 1)), Succeeded());
    // The first piece of the empty input is empty too, and min gives 0 there; remove_prefix(1) on
    // an empty view is undefined.
    rest.remove_prefix(std::min<std::size_t>(1, rest.size()));
    ASSERT_THAT(pieces.update(""), Succeeded());
    // 4093 is no multiple of the 64-byte block, so pieces end inside blocks and the remainder must
    // be carried over. After the first byte, the million-byte input takes 244 full pieces and one
    // of 1307 bytes.
    for (; !rest.empty(); rest.remove_prefix(std::min<std::size_t>(4093, rest.size()))) {
      ASSERT_THAT(pieces.update(rest.substr(0, 4093)), Succeeded());
    }
    auto whole = pieces.finish();
    ASSERT_THAT(whole, Succeeded());
    EXPECT_EQ(hex(*whole), c.digest) << c.in.substr(0, 10);
    // A finished hash refuses more data and a second finish with an error, instead of returning a
    // digest of something else.
    EXPECT_FALSE(pieces.update("x"));
    EXPECT_FALSE(pieces.finish());
  }
}

TEST(Md5, MatchesTheReferenceDigests) {
  // RFC 1321's test suite.
  struct Case {
    // The 80-digit input is longer than one 64-byte block, so chaining from block to block is
    // tested as well.
    std::string in, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    auto d = md5(c.in);
    ASSERT_THAT(d, Succeeded());
    EXPECT_EQ(hex(*d), c.digest) << c.in.substr(0, 10);
  }
}

TEST(RandomBytes, GivesTheLengthAskedForAndDiffers) {
  // Asking for nothing is valid and gives an empty string, not an error.
  EXPECT_EQ(randomBytes(0).value(), "");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = randomBytes(16);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 16u);
    seen.insert(*r);
  }
  // The set merges equal values, so 8 means that all draws differ; a source stuck on one value
  // would leave 1. A chance repeat among 16-byte values is too unlikely to matter.
  EXPECT_EQ(seen.size(), 8u);
}

// RFC 7748 section 6.1: the private keys are given unclamped.
TEST(X25519, PublicKeysOfTheRfcVectors) {
  // Clamping changes both ends of these keys: the first one begins with 0x77, which becomes 0x70,
  // and ends with 0x2a, which becomes 0x6a. The right answer shows that the multiplication uses
  // the clamped key.
  struct Case {
    std::string privateKey, publicKey;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    auto pub = x25519PublicKey(unhex(c.privateKey));
    ASSERT_THAT(pub, Succeeded());
    EXPECT_EQ(hex(*pub), c.publicKey);
  }
  // One byte short is refused, not padded.
  EXPECT_FALSE(x25519PublicKey(std::string(31, 'k')));
}

TEST(X25519, NewPairsAreClampedFreshAndMatch) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto pair = x25519KeyPair();
    ASSERT_THAT(pair, Succeeded());
    ASSERT_EQ(pair->privateKey.size(), kX25519KeySize);
    const auto first = static_cast<unsigned char>(pair->privateKey.front());
    const auto last = static_cast<unsigned char>(pair->privateKey.back());
    // Clamping clears the low three bits of the first byte, clears the top bit of the last and
    // sets the one below it, so the last byte lies between 0x40 and 0x7f. The pair must hold the
    // key already clamped.
    EXPECT_EQ(first & 7, 0);
    EXPECT_EQ(last & 0xc0, 0x40);
    // Deriving the public key again shows that the two halves belong together.
    EXPECT_EQ(x25519PublicKey(pair->privateKey).value(), pair->publicKey);
    seen.insert(pair->privateKey);
  }
  // Repeated private keys would merge in the set and leave fewer than four.
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace corvane::platform::crypto

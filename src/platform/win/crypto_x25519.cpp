// X25519 on Windows: the RFC 7748 Montgomery ladder over GF(2^255 - 19),
// with the secret from BCrypt's random source. BCrypt's own Curve25519 keys
// come in a byte order of its own that it does not document, and Wine has
// no Curve25519 at all, so the ladder is what the tests can check here;
// it runs in constant time (no branch or index depends on the secret).
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/crypto.h"

namespace corvane::platform::crypto {
namespace {

// A field element as 16 limbs of 16 bits (each may run over between
// carries).
using Fe = std::array<std::int64_t, 16>;

void carry(Fe& o) {
  for (int i = 0; i < 16; ++i) {
    o[i] += std::int64_t{1} << 16;
    const std::int64_t c = o[i] >> 16;
    if (i < 15) {
      o[i + 1] += c - 1;
    } else {
      o[0] += 38 * (c - 1);
    }
    o[i] -= c * (std::int64_t{1} << 16);
  }
}

// Swaps p and q when bit is 1, without a branch.
void swapIf(Fe& p, Fe& q, std::int64_t bit) {
  const std::int64_t mask = -bit;
  for (int i = 0; i < 16; ++i) {
    const std::int64_t t = mask & (p[i] ^ q[i]);
    p[i] ^= t;
    q[i] ^= t;
  }
}

void add(Fe& o, const Fe& a, const Fe& b) {
  for (int i = 0; i < 16; ++i) o[i] = a[i] + b[i];
}

void sub(Fe& o, const Fe& a, const Fe& b) {
  for (int i = 0; i < 16; ++i) o[i] = a[i] - b[i];
}

void mul(Fe& o, const Fe& a, const Fe& b) {
  std::array<std::int64_t, 31> t{};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  }
  // 2^256 = 38 (mod p).
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  for (int i = 0; i < 16; ++i) o[i] = t[i];
  carry(o);
  carry(o);
}

void square(Fe& o, const Fe& a) { mul(o, a, a); }

// a^(p-2), the inverse of a.
void invert(Fe& o, const Fe& a) {
  Fe c = a;
  for (int i = 253; i >= 0; --i) {
    square(c, c);
    if (i != 2 && i != 4) mul(c, c, a);
  }
  o = c;
}

void unpack(Fe& o, const std::uint8_t* n) {
  for (int i = 0; i < 16; ++i) o[i] = n[2 * i] + (std::int64_t{n[2 * i + 1]} << 8);
  o[15] &= 0x7fff;
}

// The canonical little-endian form (fully reduced mod p).
void pack(std::uint8_t* out, const Fe& n) {
  Fe t = n;
  carry(t);
  carry(t);
  carry(t);
  for (int j = 0; j < 2; ++j) {
    Fe m{};
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m[i] = t[i] - 0xffff - ((m[i - 1] >> 16) & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - ((m[14] >> 16) & 1);
    const std::int64_t borrow = (m[15] >> 16) & 1;
    m[14] &= 0xffff;
    // Keep t - p unless it went below zero.
    swapIf(t, m, 1 - borrow);
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t[i] & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>((t[i] >> 8) & 0xff);
  }
}

// The u-coordinate of scalar * point.
std::array<std::uint8_t, 32> scalarMult(const std::uint8_t* scalar, const std::uint8_t* point) {
  std::array<std::uint8_t, 32> z{};
  for (int i = 0; i < 32; ++i) z[i] = scalar[i];
  z[31] = static_cast<std::uint8_t>((z[31] & 127) | 64);
  z[0] &= 248;

  Fe x;
  unpack(x, point);
  Fe a{}, b = x, c{}, d{}, e, f;
  a[0] = d[0] = 1;
  const Fe k121665 = {0xDB41, 1};
  for (int i = 254; i >= 0; --i) {
    const std::int64_t bit = (z[i >> 3] >> (i & 7)) & 1;
    swapIf(a, b, bit);
    swapIf(c, d, bit);
    add(e, a, c);
    sub(a, a, c);
    add(c, b, d);
    sub(b, b, d);
    square(d, e);
    square(f, a);
    mul(a, c, a);
    mul(c, b, e);
    add(e, a, c);
    sub(a, a, c);
    square(b, a);
    sub(c, d, f);
    mul(a, c, k121665);
    add(a, a, d);
    mul(c, c, a);
    mul(a, d, f);
    mul(d, b, x);
    square(b, e);
    swapIf(a, b, bit);
    swapIf(c, d, bit);
  }
  invert(c, c);
  mul(a, a, c);
  std::array<std::uint8_t, 32> out{};
  pack(out.data(), a);
  SecureZeroMemory(z.data(), z.size());
  return out;
}

}  // namespace

common::Result<std::string> x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kX25519KeySize) return common::fail("crypto: X25519 needs a 32-byte private key");
  static constexpr std::uint8_t kBasePoint[32] = {9};
  const auto pub = scalarMult(reinterpret_cast<const std::uint8_t*>(privateKey.data()), kBasePoint);
  return std::string(reinterpret_cast<const char*>(pub.data()), pub.size());
}

common::Result<X25519KeyPair> x25519KeyPair() {
  auto priv = randomBytes(kX25519KeySize);
  if (!priv) return std::unexpected(priv.error());
  // Stored clamped, as other X25519 key makers hand their keys out.
  (*priv)[0] = static_cast<char>((*priv)[0] & 248);
  (*priv)[31] = static_cast<char>(((*priv)[31] & 127) | 64);
  auto pub = x25519PublicKey(*priv);
  if (!pub) return std::unexpected(pub.error());
  return X25519KeyPair{std::move(*priv), std::move(*pub)};
}

}  // namespace corvane::platform::crypto

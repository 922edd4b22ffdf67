// IP addresses and prefixes with the rules of Go's net/netip, host:port
// helpers with the rules of Go's net package.
#include "common/ip.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace corvane::common {
namespace {

// IPv4 addresses are stored behind these twelve bytes, so their octets sit at indexes 12 to 15,
// exactly where a 4-in-6 address has them.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The whole input is quoted first. `at` is the unread rest of the text at the point of failure,
// and the suffix is dropped when nothing is left to show.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string s = "ParseAddr(" + quote(in) + "): " + std::string(msg);
  if (!at.empty()) s += " (at " + quote(at) + ")";
  return Error(std::move(s));
}

// Reads a dotted quad in in[off, end) into fields.
[[nodiscard]] Status parseV4Fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* fields) {
  // Errors quote all of `in`, not this slice, so a bad quad inside an IPv6 address is reported
  // with the full address.
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone "0" passes. In "01" the second digit arrives with digits == 1 and val == 0 and is
      // refused, as is "00".
      if (digits == 1 && val == 0) return fail(addrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      ++digits;
      // Checking after each digit keeps val small, so a long digit run cannot overflow it.
      if (val > 255) return fail(addrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches a leading, a trailing and a doubled dot. "1..2.3" fails at the second dot and
      // reports ".2.3".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return fail(addrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      // Refusing the fourth dot also keeps the write below within fields[0..2].
      if (pos == 3) return fail(addrError(in, "IPv4 address too long"));
      fields[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return fail(addrError(in, "unexpected character", s.substr(i)));
    }
  }
  // The last octet has no dot after it, so it is stored once the loop ends. Empty input also ends
  // up here, with pos still 0.
  if (pos < 3) return fail(addrError(in, "IPv4 address too short"));
  fields[3] = static_cast<std::uint8_t>(val);
  return ok();
}

[[nodiscard]] Result<IpAddr> parseV4(std::string_view s) {
  std::array<std::uint8_t, 4> f{};
  if (auto st = parseV4Fields(s, 0, s.size(), f.data()); !st) return std::unexpected(st.error());
  return IpAddr::v4(f);
}

// The -1 for a non-hex character is what ends a group in parseV6.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] Result<IpAddr> parseV6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off at the first '%', so it may itself contain further '%' characters and is
  // kept verbatim.
  if (std::size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return std::unexpected(addrError(in, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  // Byte index in ip at which "::" stood, or -1 while none has been seen.
  int ellipsis = -1;
  // A leading "::" is taken here because the loop below expects every field to start with a digit.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return IpAddr::v6(ip, zone);
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(h);
      // Fires on the fifth digit (off == 4), so padded groups such as "00001" are refused too.
      if (off > 3) return std::unexpected(addrError(in, "each group must have 4 or less digits", s));
      if (acc > 0xffff) return std::unexpected(addrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return std::unexpected(addrError(in, "each colon-separated field must have at least one digit", s));
    }
    // A dot means the digits just read were the first octet of a quad, not a hex group. acc is
    // dropped and the quad is read again from the start of the field.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the quad has to fill bytes 12 to 15 exactly. With "::" it may come earlier,
      // since the gap is expanded afterwards, but it must still fit in the array.
      if (ellipsis < 0 && i != 12) {
        return std::unexpected(
            addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return std::unexpected(
            addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto st = parseV4Fields(in, end - s.size(), end, ip.data() + i); !st) return std::unexpected(st.error());
      // Marks the text as consumed, otherwise the trailing garbage check after the loop would
      // fire.
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s = s.substr(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::unexpected(addrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return std::unexpected(addrError(in, "colon must be followed by more characters", s));
    s = s.substr(1);
    // A second colon right after the first is "::". Its place is the number of bytes written so
    // far, and a second one would make the expansion ambiguous.
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s = s.substr(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when 16 bytes are full, as with the "9" of "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return std::unexpected(addrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return std::unexpected(addrError(in, "address string too short"));
    // Moves the bytes written after "::" to the end and zeroes the gap. For "1::2", i is 4,
    // ellipsis 2 and n 12, so bytes 2 and 3 go to 14 and 15 and bytes 2 to 13 become zero. Copying
    // from the back keeps overlapping ranges intact.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, std::uint8_t{0});
  } else if (ellipsis >= 0) {
    return std::unexpected(addrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return IpAddr::v6(ip, zone);
}

void appendV4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

// A 16-bit field of an IPv6 address: lower-case, without leading zeros.
void appendHex16(std::string& out, unsigned v) {
  // Four characters suffice because the value is masked to 16 bits. to_chars writes no terminator,
  // hence the append up to `end`.
  char buf[4];
  const auto end = std::to_chars(buf, buf + sizeof buf, v & 0xFFFF, 16).ptr;
  out.append(buf, end);
}

Error prefixError(std::string_view in, std::string_view msg) {
  return Error("netip.ParsePrefix(" + quote(in) + "): " + std::string(msg));
}

Error hostPortError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  // The width alone tells this address from the 4-in-6 one with the same 16 bytes, so the two
  // never compare equal.
  a.bits_ = 32;
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> b, std::string zone) {
  IpAddr a;
  a.b_ = b;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

// The is6() test is needed because a plain IPv4 address carries the same twelve leading bytes.
bool IpAddr::is4In6() const { return is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin()); }

std::array<std::uint8_t, 4> IpAddr::bytes4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

IpAddr IpAddr::unmap() const {
  // v4() leaves the zone empty, so unmapping also drops any zone.
  if (is4In6()) return v4(bytes4());
  return *this;
}

IpAddr IpAddr::withoutZone() const {
  IpAddr a = *this;
  a.zone_.clear();
  return a;
}

bool IpAddr::isLoopback() const {
  IpAddr a = unmap();
  if (a.is4()) return a.b_[12] == 127;
  if (a.is6()) {
    return std::all_of(a.b_.begin(), a.b_.begin() + 15, [](std::uint8_t x) { return x == 0; }) && a.b_[15] == 1;
  }
  return false;
}

bool IpAddr::isPrivate() const {
  IpAddr a = unmap();
  if (a.is4()) {
    const std::uint8_t* v = a.b_.data() + 12;
    // The mask makes 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  // fc00::/7, that is a first byte of 0xfc or 0xfd.
  if (a.is6()) return (a.b_[0] & 0xfe) == 0xfc;
  return false;
}

bool IpAddr::isLinkLocalUnicast() const {
  IpAddr a = unmap();
  if (a.is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  if (a.is6()) return a.b_[0] == 0xfe && (a.b_[1] & 0xc0) == 0x80;
  return false;
}

bool IpAddr::isUnspecified() const {
  // As in Go, a zone or the 4-in-6 form makes the address specified.
  return *this == v4({0, 0, 0, 0}) || *this == v6({});
}

std::string IpAddr::toString() const {
  if (bits_ == 0) return "invalid IP";
  std::string out;
  if (is4()) {
    appendV4(out, b_.data() + 12);
    return out;
  }
  if (is4In6()) {
    out = "::ffff:";
    appendV4(out, b_.data() + 12);
  } else {
    // RFC 5952: the longest run of two or more zero groups (the first on
    // ties) becomes "::".
    auto group = [this](int i) { return static_cast<unsigned>(b_[2 * i] << 8 | b_[2 * i + 1]); };
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the first of equally long runs. In 1:0:0:2:0:0:0:3 the run [1,
      // 3) is found first, then replaced by the longer [4, 7).
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the first group after the run, which is printed below without a colon since
        // "::" already separates it. A run reaching the end, as in "1::", has no such group.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      appendHex16(out, group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& o) const {
  // Comparing widths first puts the zero address before IPv4 and IPv4 before IPv6, whatever the
  // bytes are.
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = b_ <=> o.b_; c != 0) return c;
  if (is6()) return zone_ <=> o.zone_;
  return std::strong_ordering::equal;
}

Result<IpAddr> parseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return parseV4(s);
    if (c == ':') return parseV6(s);
    if (c == '%') return std::unexpected(addrError(s, "missing IPv6 address"));
  }
  return std::unexpected(addrError(s, "unable to parse IP"));
}

Prefix Prefix::masked() const {
  if (!valid()) return Prefix();
  std::array<std::uint8_t, 16> b = addr_.bytes16();
  int keep = bits_ + (addr_.is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int bitsHere = std::clamp(keep - 8 * i, 0, 8);
    b[i] &= static_cast<std::uint8_t>(0xff00 >> bitsHere);
  }
  IpAddr a = addr_.is4() ? IpAddr::v4({b[12], b[13], b[14], b[15]}) : IpAddr::v6(b);
  return Prefix(a, bits_);
}

bool Prefix::contains(const IpAddr& ip) const {
  if (!valid() || !ip.zone().empty() || !ip.valid() || ip.bitLen() != addr_.bitLen()) return false;
  // Both sides are masked, so host bits kept in this prefix do not affect the answer.
  return Prefix(ip, bits_).masked().addr() == masked().addr();
}

std::string Prefix::toString() const {
  if (!valid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

Result<Prefix> parsePrefix(std::string_view s) {
  std::size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected(prefixError(s, "no '/'"));
  auto ip = parseAddr(s.substr(0, slash));
  if (!ip) return std::unexpected(prefixError(s, ip.error().message()));
  if (ip->is6() && !ip->zone().empty()) {
    return std::unexpected(prefixError(s, "IPv6 zones cannot be present in a prefix"));
  }
  std::string_view bitsText = s.substr(slash + 1);
  // Atoi would take a sign and leading zeros; a prefix length may not.
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) {
    return std::unexpected(prefixError(s, "bad bits after slash: " + quote(bitsText)));
  }
  IntParse bits = atoi(bitsText);
  if (!bits.ok()) return std::unexpected(prefixError(s, "bad bits after slash: " + quote(bitsText)));
  // The upper limit depends on the family: 33 is too long for IPv4 but fine for IPv6. The check
  // comes before the narrowing to int.
  if (bits.value < 0 || bits.value > ip->bitLen()) {
    return std::unexpected(prefixError(s, "prefix length out of range"));
  }
  return Prefix(*ip, static_cast<int>(bits.value));
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Without brackets the colons of the host could not be told from the one before the port, and
  // splitHostPort would refuse the result.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<HostPort> splitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(hostPortError(hostport, kMissingPort));
  // Starting points for the stray bracket searches below: j skips an accepted '[' and k an
  // accepted ']'. For "[::1]:80" they become 1 and 5.
  std::size_t j = 0, k = 0;
  HostPort out;
  // Reading index 0 is fine because a colon was found, so the text is not empty.
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::unexpected(hostPortError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return std::unexpected(hostPortError(hostport, kMissingPort));
    // The last colon must directly follow ']'. "[::1]:80:90" has a colon there but a later one
    // too, while "[a]b:80" has other text there.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return std::unexpected(hostPortError(hostport, kTooManyColons));
      return std::unexpected(hostPortError(hostport, kMissingPort));
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    std::string_view host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::unexpected(hostPortError(hostport, kTooManyColons));
    out.host = std::string(host);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return std::unexpected(hostPortError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return std::unexpected(hostPortError(hostport, "unexpected ']' in address"));
  }
  // The port is taken as text and may be empty, as in "h:"; it is not checked to be a number.
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

}  // namespace corvane::common

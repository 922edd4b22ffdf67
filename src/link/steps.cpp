#include "link/steps.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/format.h"
#include "common/ip.h"
#include "common/text.h"
#include "common/utf8.h"
#include "i18n/i18n.h"
#include "link/bytes16.h"
#include "link/outbound.h"

namespace corvane::link {

using common::json;
using i18n::T;

namespace {

// kQueryKeys by a hash of their text, with no two in one slot: a key read
// from a link is hashed and compared with at most one name. The hash takes
// the length and the first and last eight bytes (fewer for short keys: all
// bytes of a key up to sixteen long), so it costs the same for every key;
// the multiplier is searched for when the table is made.
static_assert(std::endian::native == std::endian::little);
template <class Word>
constexpr Word loadWord(const char* p) {
  if
    consteval {
      Word w = 0;
      for (int i = sizeof(Word) - 1; i >= 0; --i) w = w << 8 | static_cast<unsigned char>(p[i]);
      return w;
    }
  else {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
}
constexpr std::size_t kKeySlots = 512;
constexpr std::size_t keySlot(std::string_view key, std::uint32_t mul) {
  const char* p = key.data();
  const std::size_t n = key.size();
  std::uint64_t front;
  std::uint64_t back;
  if (n >= 8) {
    front = loadWord<std::uint64_t>(p);
    back = loadWord<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    front = loadWord<std::uint32_t>(p);
    back = loadWord<std::uint32_t>(p + n - 4);
  } else {
    // n is 1 to 3: the bytes, some taken twice.
    front = static_cast<unsigned char>(p[0]) | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8;
    back = static_cast<unsigned char>(p[n - 1]);
  }
  const std::uint64_t h = front * 0x9e3779b97f4a7c15u ^ (back + n) * 0xc2b2ae3d27d4eb4fu;
  const auto h32 = static_cast<std::uint32_t>(h ^ (h >> 32));
  return (h32 * mul) >> (32 - 9);
}
static_assert(kKeySlots == std::size_t{1} << 9);
struct KeyTable {
  std::uint32_t mul = 0;
  std::array<std::uint8_t, kKeySlots> slots{};  // a key's place in kQueryKeys + 1; 0 for none
};
constexpr KeyTable kKeyTable = [] {
  for (std::uint32_t mul = 0x01000193; mul < 0x01000193 + 20000; mul += 2) {
    KeyTable t;
    t.mul = mul;
    bool apart = true;
    for (std::size_t i = 0; i < kQueryKeyCount && apart; ++i) {
      std::uint8_t& slot = t.slots[keySlot(kQueryKeys[i], mul)];
      apart = slot == 0;
      slot = static_cast<std::uint8_t>(i + 1);
    }
    if (apart) return t;
  }
  return KeyTable{};
}();
static_assert(kKeyTable.mul != 0, "no multiplier keeps the query keys apart");
static_assert(kQueryKeyCount < 255);
constexpr std::size_t kLongestQueryKey = [] {
  std::size_t n = 0;
  for (std::string_view k : kQueryKeys) n = std::max(n, k.size());
  return n;
}();

// Whether a and b, both n bytes long, are the same: inline, in words.
bool sameBytes(const char* a, const char* b, std::size_t n) {
  auto word64 = [](const char* p) { return loadWord<std::uint64_t>(p); };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (word64(a + i) != word64(b + i)) return false;
    }
    return word64(a + n - 8) == word64(b + n - 8);
  }
  if (n >= 4) {
    return loadWord<std::uint32_t>(a) == loadWord<std::uint32_t>(b) &&
           loadWord<std::uint32_t>(a + n - 4) == loadWord<std::uint32_t>(b + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The key's place in kQueryKeys, or -1.
int queryKeyId(std::string_view key) {
  if (key.empty() || key.size() > kLongestQueryKey) return -1;
  const std::uint8_t slot = kKeyTable.slots[keySlot(key, kKeyTable.mul)];
  if (slot == 0) return -1;
  const std::string_view name = kQueryKeys[slot - 1];
  if (name.size() != key.size() || !sameBytes(name.data(), key.data(), key.size())) return -1;
  return slot - 1;
}

}  // namespace

void Values::note(std::string_view key) { noteId(queryKeyId(key)); }

Values::Values(Values&& other) noexcept
    : pairs(std::move(other.pairs)),
      error(std::move(other.error)),
      present_(other.present_),
      first_(other.first_),
      decoded_(std::move(other.decoded_)),
      made_(std::move(other.made_)) {
  other.present_ = 0;
  // Decoded pairs in the other's room move into this one's.
  std::memcpy(inlineRoom_, other.inlineRoom_, kInlineRoom);
  const char* const from = other.inlineRoom_;
  auto rebase = [&](std::string_view& s) {
    // std::less orders pointers into unrelated arrays too.
    if (!std::less<const char*>{}(s.data(), from) && std::less<const char*>{}(s.data(), from + kInlineRoom))
      s = std::string_view(inlineRoom_ + (s.data() - from), s.size());
  };
  Pair* p = pairs.data();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    rebase(p[i].first);
    rebase(p[i].second);
  }
}

const Values::Pair* Values::findFar(QueryKey key) const {
  const std::string_view name = kQueryKeys[key.id];
  for (const Pair& p : pairs) {
    if (p.first == name) return &p;
  }
  return nullptr;
}

void Values::add(std::string_view key, std::string_view value) {
  pairs.push_back({key, value});
  note(key);
}

namespace {

// What a byte of a raw query is to its reader.
enum QueryByte : std::uint8_t { kPlainByte, kPairEnd, kKeyEnd, kEscapeByte };
constexpr std::array<QueryByte, 256> kQueryBytes = [] {
  std::array<QueryByte, 256> t{};
  t['&'] = kPairEnd;
  t['='] = kKeyEnd;
  t['%'] = kEscapeByte;
  t['+'] = kEscapeByte;
  return t;
}();

constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<std::int8_t>(10 + c);
    t['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

// Form-decodes s into out as common::queryUnescape does ("+" is a
// space), in one pass; the size written, or nothing for a malformed escape.
// Runs without an escape are copied sixteen bytes at a time, whole blocks
// even when only a part is kept: out has room for the rest of the query
// from s's place on, as decoding never lengthens a text.
std::optional<std::size_t> formDecode(std::string_view s, char* out) {
  char* o = out;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + sizeof(Bytes16) <= n) {
      const Bytes16 v = load16(p + i);
      const auto stops = (v == '%') | (v == '+');
      std::memcpy(o, &v, sizeof v);
      const std::size_t run = anyLane(stops) ? firstLane(stops) : sizeof(Bytes16);
      o += run;
      i += run;
      if (run == sizeof(Bytes16)) continue;
    }
    const char c = p[i];
    if (c != '%') {
      *o++ = c == '+' ? ' ' : c;
      ++i;
      continue;
    }
    const int hi = i + 2 < n ? kHexDigits[static_cast<unsigned char>(p[i + 1])] : -1;
    const int lo = hi >= 0 ? kHexDigits[static_cast<unsigned char>(p[i + 2])] : -1;
    if (lo < 0) return std::nullopt;
    *o++ = static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return static_cast<std::size_t>(o - out);
}

// Where the text from i on ends: at the first "&", "%" or "+", or, for a
// key, "=" (n when there is none).
template <bool kKey>
std::size_t skipQueryText(const char* p, std::size_t i, std::size_t n) {
  auto stops = [](const Bytes16& v) {
    auto lanes = (v == '&') | (v == '%') | (v == '+');
    if constexpr (kKey) lanes |= v == '=';
    return lanes;
  };
  for (; i + sizeof(Bytes16) <= n; i += sizeof(Bytes16)) {
    const auto lanes = stops(load16(p + i));
    if (anyLane(lanes)) return i + firstLane(lanes);
  }
  if (i < n && n >= sizeof(Bytes16)) {
    // The rest as the last sixteen bytes of the text.
    const std::size_t last = n - sizeof(Bytes16);
    return last + firstLaneFrom(stops(load16(p + last)), i - last);
  }
  for (; i < n; ++i) {
    const QueryByte b = kQueryBytes[static_cast<unsigned char>(p[i])];
    if (b != kPlainByte && (kKey || b != kKeyEnd)) return i;
  }
  return n;
}

}  // namespace

Values parseValues(std::string_view raw) {
  Values values;
  parseValuesInto(raw, values);
  return values;
}

void parseValuesInto(std::string_view raw, Values& values) {
  if (raw.empty()) return;
  // Decoding never lengthens a text: room for the whole query holds every
  // decoded pair, so views into it stay put.
  char* room = nullptr;
  // One pass: each key and value is skipped sixteen bytes at a time up to
  // the byte that ends it or needs decoding, with no call per pair.
  const char* p = raw.data();
  const std::size_t n = raw.size();
  auto kind = [&](std::size_t at) { return at < n ? kQueryBytes[static_cast<unsigned char>(p[at])] : kPairEnd; };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    i = skipQueryText<true>(p, i, n);
    const std::size_t keyEnd = i;
    QueryByte at = kind(i);
    if (at == kKeyEnd) {
      i = skipQueryText<false>(p, i + 1, n);
      at = kind(i);
    }
    const bool escaped = at == kEscapeByte;
    if (escaped) {
      const void* amp = std::memchr(p + i, '&', n - i);
      i = amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - p) : n;
    }
    const std::size_t end = i;
    ++i;  // past the "&"
    if (end == start) continue;
    const std::string_view part(p + start, end - start);
    if (!escaped) {
      // keyEnd is at the "=", if there is one.
      const std::string_view key = part.substr(0, keyEnd - start);
      const std::string_view value = keyEnd < end ? part.substr(keyEnd - start + 1) : std::string_view();
      values.pairs.push_back({key, value});
      values.noteId(queryKeyId(key));
      continue;
    }
    std::string_view k = part;
    std::string_view v;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    if (!room) {
      if (raw.size() <= Values::kInlineRoom) {
        room = values.inlineRoom_;
      } else {
        values.decoded_ = std::make_unique_for_overwrite<char[]>(raw.size());
        room = values.decoded_.get();
      }
    }
    // On a malformed escape the decoder's own error is kept.
    const auto keySize = formDecode(k, room);
    const auto valueSize = keySize ? formDecode(v, room + *keySize) : std::nullopt;
    if (!valueSize) {
      auto failed = common::queryUnescape(keySize ? v : k);
      if (!failed && !values.error) values.error = failed.error();
      continue;
    }
    const std::string_view key(room, *keySize);
    const std::string_view value(room + *keySize, *valueSize);
    room += *keySize + *valueSize;
    values.add(key, value);
  }
}

std::string_view Values::get(std::string_view key) const {
  for (const Pair& p : pairs) {
    if (p.first == key) return p.second;
  }
  return {};
}

bool Values::has(std::string_view key) const {
  return std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.first == key; });
}

std::string_view Values::keep(std::string text) const {
  made_.push_back(std::make_unique<const std::string>(std::move(text)));
  return *made_.back();
}

common::Result<std::string> decodeBase64(std::string_view text) {
  auto decoded = common::base64::decodeAnyEncoding(common::trimSpace(text));
  if (!decoded) return common::fail(T("base64 解码失败"));
  return std::move(*decoded);
}

namespace {

// Whether the authority starting at start holds a blank, a tab or a "%":
// without one it has nothing to clean, as nearly every link.
bool authorityMayNeedCleaning(std::string_view link, std::size_t start) {
  const char* p = link.data();
  std::size_t i = start;
  for (; i + sizeof(Bytes16) <= link.size(); i += sizeof(Bytes16)) {
    const Bytes16 v = load16(p + i);
    // One test for the six bytes first: a base64 payload (vmess) has none.
    if (!anyLane((v < 0x30) | (v == '?'))) continue;
    const auto ends = (v == '/') | (v == '?') | (v == '#');
    const auto blanks = (v == ' ') | (v == '\t') | (v == '%');
    const bool ended = anyLane(ends);
    if (anyLane(blanks)) return !ended || firstLane(blanks) < firstLane(ends);
    if (ended) return false;
  }
  for (; i < link.size(); ++i) {
    const char c = p[i];
    if (c == '/' || c == '?' || c == '#') return false;
    if (c == ' ' || c == '\t' || c == '%') return true;
  }
  return false;
}

// Where the host part of the authority begins and ends; nothing when the
// link has no "://".
struct HostSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<HostSpan> hostSpan(std::string_view link) {
  auto sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t start = sep + 3;
  // find_first_of("/?#") would look every byte up in the set.
  const std::size_t end = std::min({link.find('/', start), link.find('?', start), link.find('#', start), link.size()});
  std::string_view authority = link.substr(start, end - start);
  std::size_t hostStart = start;
  // The last "@", found forwards: rfind would step back a byte at a time
  // over a whole vmess payload, which has none.
  for (auto at = authority.find('@'); at != std::string_view::npos; at = authority.find('@', at + 1)) {
    hostStart = start + at + 1;
  }
  return HostSpan{hostStart, end};
}

}  // namespace

bool hostNeedsCleaning(std::string_view link) { return hostNeedsCleaning(link, link.find("://")); }

bool hostNeedsCleaning(std::string_view link, std::size_t sep) {
  // What counts is a blank or "%20" after the authority's last "@". Each
  // search runs over the text at once; nearly every link has neither.
  if (sep == std::string_view::npos || !authorityMayNeedCleaning(link, sep + 3)) return false;
  auto span = hostSpan(link);
  if (!span) return false;
  const std::string_view host = link.substr(span->start, span->end - span->start);
  return host.find(' ') != std::string_view::npos || host.find('\t') != std::string_view::npos ||
         host.find("%20") != std::string_view::npos;
}

std::string cleanHost(std::string_view link) {
  auto span = hostSpan(link);
  // Nearly every link has nothing to remove.
  if (!span || !hostNeedsCleaning(link)) return std::string(link);
  const std::size_t hostStart = span->start;
  const std::size_t end = span->end;

  std::string out(link.substr(0, hostStart));
  out.reserve(link.size());
  for (std::size_t i = hostStart; i < end;) {
    if (link[i] == ' ' || link[i] == '\t') {
      ++i;
    } else if (link.substr(i, 3) == "%20" && i + 3 <= end) {
      i += 3;
    } else {
      out.push_back(link[i++]);
    }
  }
  out.append(link.substr(end));
  return out;
}

namespace {

constexpr bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What a byte may be in the plain shape of a link, as bits.
constexpr std::uint8_t kLetter = 1;
constexpr std::uint8_t kSchemeByte = 2;  // letters, digits, "+", "-", "."
// Kept as they are in user info by the generic parser: no escape and no
// "@"; a ':' separates the password (a second one is part of it).
constexpr std::uint8_t kUserByte = 4;
constexpr std::uint8_t kHostByte = 8;  // letters, digits, ".", "-"
constexpr std::uint8_t kDigit = 16;
constexpr std::array<std::uint8_t, 256> kUrlBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) t[c] |= kLetter;
    if (ch >= '0' && ch <= '9') t[c] |= kDigit;
    if (asciiAlnum(ch)) t[c] |= kSchemeByte | kUserByte | kHostByte;
  }
  for (unsigned char c : std::string_view("+-.")) t[c] |= kSchemeByte;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:")) t[c] |= kUserByte;
  for (unsigned char c : std::string_view(".-")) t[c] |= kHostByte;
  return t;
}();

// The first byte from at on that is not of kind (n when there is none).
// kind must take letters, digits, "." and "-": those are skipped sixteen
// at a time (user names, passwords, host names hold little else).
std::size_t skipUrlText(const char* p, std::size_t at, std::size_t n, std::uint8_t kind) {
  for (; at + sizeof(Bytes16) <= n; at += sizeof(Bytes16)) {
    const Bytes16 v = load16(p + at);
    const Bytes16 lower = v | 0x20;
    const auto plain =
        (static_cast<Bytes16>(v - '0') < 10) | (static_cast<Bytes16>(lower - 'a') < 26) | (v == '.') | (v == '-');
    if (anyLane(~plain)) {
      at += firstLane(~plain);
      break;
    }
  }
  while (at < n && (kUrlBytes[static_cast<unsigned char>(p[at])] & kind) != 0) ++at;
  return at;
}

// Whether s holds a control byte (below 0x20 or 0x7f) or a "#".
bool hasControlByteOrHash(std::string_view s) {
  const char* p = s.data();
  std::size_t i = 0;
  auto found = [](const Bytes16& v) { return anyLane((v < 0x20) | (v == 0x7f) | (v == '#')); };
  for (; i + sizeof(Bytes16) <= s.size(); i += sizeof(Bytes16)) {
    if (found(load16(p + i))) return true;
  }
  // The rest as the last sixteen bytes, some looked at twice.
  if (i < s.size() && s.size() >= sizeof(Bytes16)) return found(load16(p + s.size() - sizeof(Bytes16)));
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f || c == '#') return true;
  }
  return false;
}

}  // namespace

bool parsePlainUrl(std::string_view raw, LinkUrl& url, bool anyQuery) {
  // One pass from the front; every byte up to the query is looked up in
  // kUrlBytes once.
  const char* p = raw.data();
  const std::size_t n = raw.size();
  auto is = [&](std::size_t at, std::uint8_t kind) {
    return at < n && (kUrlBytes[static_cast<unsigned char>(p[at])] & kind) != 0;
  };
  // The scheme: a letter, then letters, digits, "+", "-" and ".", then
  // "://" (the first one in the link, as no scheme byte is a ':').
  if (!is(0, kLetter)) return false;
  const std::size_t sep = skipUrlText(p, 1, n, kSchemeByte);
  if (sep + 3 > n || p[sep] != ':' || p[sep + 1] != '/' || p[sep + 2] != '/') return false;
  const std::size_t authStart = sep + 3;
  // Views by place: substr would check each against the size again.
  auto view = [&](std::size_t from, std::size_t to) { return std::string_view(p + from, to - from); };
  // User info or host, up to the first "@", "/" or "?".
  std::size_t i = skipUrlText(p, authStart, n, kUserByte);
  std::size_t hostStart = authStart;
  std::string_view userInfo;
  const bool hasUser = i < n && p[i] == '@';
  if (hasUser) {
    // No escape in it, and no second "@" after it.
    userInfo = view(authStart, i);
    hostStart = i + 1;
  }
  // A host name of letters, digits, dots and dashes, and an optional port.
  const std::size_t nameEnd = skipUrlText(p, hostStart, n, kHostByte);
  if (nameEnd == hostStart) return false;
  std::size_t hostEnd = nameEnd;
  // The port's digits, read as they are skipped: nearly every port is a
  // few plain digits, which hostPort then takes as they are.
  int portValue = 0;
  if (nameEnd < n && p[nameEnd] == ':') {
    hostEnd = nameEnd + 1;
    for (; hostEnd < n && (kUrlBytes[static_cast<unsigned char>(p[hostEnd])] & kDigit) != 0; ++hostEnd) {
      if (portValue <= 65535) portValue = portValue * 10 + (p[hostEnd] - '0');
    }
  }
  // Then "/" or nothing, then a query that is not empty (a bare "?" at the
  // end sets forceQuery: left to the generic parser).
  i = hostEnd;
  std::string_view path;
  if (i < n && p[i] == '/') {
    // Any other path may need its escaped form kept.
    path = view(i, i + 1);
    ++i;
  }
  std::string_view rawQuery;
  if (i < n) {
    if (p[i] != '?' || i + 1 == n) return false;
    rawQuery = view(i + 1, n);
    // No control byte or "#" in the query either, unless the caller takes
    // the query as written anyway.
    if (!anyQuery && hasControlByteOrHash(rawQuery)) return false;
  }

  if (hasUser) {
    url.hasUser = true;
    const auto userColon = userInfo.find(':');
    if (userColon != std::string_view::npos) {
      url.username = userInfo.substr(0, userColon);
      url.password = userInfo.substr(userColon + 1);
      url.hasPassword = true;
    } else {
      url.username = userInfo;
    }
  }
  url.scheme.resize(sep);
  std::transform(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(sep), url.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
  url.host = view(hostStart, hostEnd);
  url.plainHostname_ = view(hostStart, nameEnd);
  url.plainPort_ = hostEnd > nameEnd ? view(nameEnd + 1, hostEnd) : std::string_view();
  url.plainPortValue_ = portValue >= 1 && portValue <= 65535 ? portValue : 0;
  url.plain_ = true;
  url.path = path;
  url.rawQuery = rawQuery;
  return true;
}

namespace {

// Decodes the percent escapes of s into out, which has room for s; the
// size written, or nothing for a malformed escape.
std::optional<std::size_t> pathDecode(std::string_view s, char* out) {
  char* o = out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '%') {
      *o++ = c;
      continue;
    }
    const int hi = i + 2 < s.size() ? kHexDigits[static_cast<unsigned char>(s[i + 1])] : -1;
    const int lo = hi >= 0 ? kHexDigits[static_cast<unsigned char>(s[i + 2])] : -1;
    if (lo < 0) return std::nullopt;
    *o++ = static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return static_cast<std::size_t>(o - out);
}

// pathUnescapeInto for a text whose first "%" is at pct.
bool pathUnescapeFrom(std::string_view s, std::size_t pct, std::string& out) {
  // Decoded on the stack first: an escaped name is often three times its
  // decoded size, and room for the escaped text would leave the string's
  // own inline room for nearly every name.
  char small[256];
  std::unique_ptr<char[]> large;
  char* room = small;
  if (s.size() > sizeof small) {
    large = std::make_unique_for_overwrite<char[]>(s.size());
    room = large.get();
  }
  std::memcpy(room, s.data(), pct);
  const auto size = pathDecode(s.substr(pct), room + pct);
  if (!size) {
    out.clear();
    return false;
  }
  out.assign(room, pct + *size);
  return true;
}

}  // namespace

bool pathUnescapeInto(std::string_view s, std::string& out) {
  const auto pct = s.find('%');
  if (pct == std::string_view::npos) {
    out.assign(s);
    return true;
  }
  return pathUnescapeFrom(s, pct, out);
}

common::Status parseURL(std::string_view link, LinkUrl& out, bool hostClean) {
  std::string_view s = common::trimSpace(link);
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    std::string_view frag = s.substr(hash + 1);
    s = s.substr(0, hash);
    // Without an escape the name is the fragment as written.
    if (const auto pct = frag.find('%'); pct != std::string_view::npos && pathUnescapeFrom(frag, pct, out.name_)) {
      frag = out.name_;
    }
    out.name = common::trimSpace(frag);
  }
  std::string_view cleaned = s;
  if (!hostClean && hostNeedsCleaning(s)) {
    out.cleaned_ = cleanHost(s);
    cleaned = out.cleaned_;
  }
  // The link has no "#" now, and a query the generic parser refuses is
  // taken as written below: the plain reader need not look at the query.
  if (parsePlainUrl(cleaned, out, true)) return common::ok();
  auto parsed = common::parseUrl(cleaned);
  if (!parsed) {
    auto q = cleaned.find('?');
    auto head = q == std::string_view::npos ? parsed : common::parseUrl(cleaned.substr(0, q));
    if (!head) return common::fail(common::errorf(T("链接格式错误: %w"), parsed.error()));
    head->rawQuery = std::string(cleaned.substr(q + 1));
    parsed = std::move(head);
  }
  out.adopt(std::move(*parsed));
  return common::ok();
}

common::Status parseRawURL(std::string_view raw, LinkUrl& out) {
  if (parsePlainUrl(raw, out)) return common::ok();
  auto parsed = common::parseUrl(raw);
  if (!parsed) return common::fail(parsed.error());
  out.adopt(std::move(*parsed));
  return common::ok();
}

void LinkUrl::adopt(common::Url url) {
  const common::Url& u = parsed_.emplace(std::move(url));
  scheme = u.scheme;
  if (u.user) {
    hasUser = true;
    hasPassword = u.user->hasPassword;
    username = u.user->username;
    password = u.user->password;
  }
  host = u.host;
  path = u.path;
  rawQuery = u.rawQuery;
}

namespace {

// A value written as a Markdown link gives the bracketed text; a text
// made anew is kept by values.
std::string_view markdownText(std::string_view value, const Values& values) {
  // Cheap test first: most values are no Markdown link.
  if (value.size() > 3 && value.front() == '[' && value.back() == ')') {
    // RE2 lets no character class take a byte of invalid UTF-8; read such a
    // byte as U+FFFD, as the node boundary does anyway.
    if (!common::validUtf8(value)) value = values.keep(common::sanitizeUtf8(value));
    if (auto m = markdownLinkPattern().findSubmatch(value); m && m->size() > 1) return values.keep((*m)[1]);
  }
  return value;
}

}  // namespace

std::string_view queryPresent(const Values& values, const QueryKeys& keys) {
  for (std::size_t i = 0; i < keys.count; ++i) {
    const Values::Pair* p = values.find(QueryKey{keys.ids[i]});
    if (!p) continue;
    if (std::string_view t = common::trimSpace(p->second); !t.empty()) {
      // markdownText's own first test, here without a call for nearly every value.
      return t.size() > 3 && t.front() == '[' && t.back() == ')' ? markdownText(t, values) : t;
    }
  }
  return {};
}

common::Result<int> parsePort(std::string_view text) {
  // Nearly every port is written as two to five plain digits.
  if (text.size() >= 2 && text.size() <= 5) {
    int v = 0;
    bool digits = true;
    for (char c : text) {
      digits = digits && c >= '0' && c <= '9';
      v = v * 10 + (c - '0');
    }
    if (digits && v >= 1 && v <= 65535) return v;
  }
  auto n = common::atoi(common::trimSpace(text));
  if (!n.ok() || n.value < 1 || n.value > 65535) {
    return common::fail(common::sprintf(T("无效端口: %s"), text));
  }
  return static_cast<int>(n.value);
}

common::Result<ServerAddr> hostPortFromText(const LinkUrl& url) {
  ServerAddr addr;
  const auto [host, portText] = url.hostAndPort();
  addr.host = host;
  if (addr.host.empty()) return common::fail(T("缺少服务器地址"));
  auto port = parsePort(portText);
  if (!port) return common::fail(port.error());
  addr.port = *port;
  return addr;
}

bool truthy(std::string_view text) {
  // No other letter lower-cases to one of these words' letters.
  const std::string_view t = common::trimSpace(text);
  return t == "1" || common::equalFoldAscii(t, "true") || common::equalFoldAscii(t, "yes");
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  forEachListItem(text, [&](std::string_view item) {
    items.emplace_back(item);
    return true;
  });
  return items;
}

void putList(MapRef map, const MapKey& key, std::string_view text) {
  putListOf(map, key, text, [](std::string_view item) { return item; });
}

std::string_view firstListItem(std::string_view text) {
  std::string_view first;
  forEachListItem(text, [&](std::string_view item) {
    first = item;
    return false;
  });
  return first;
}

bool isCertHash(std::string_view text) {
  std::size_t digits = 0;
  for (char c : common::trimSpace(text)) {
    if (c == ':') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    ++digits;
  }
  return digits == 64;
}

namespace {

// Whether the host is an IP address. IPv4 takes only digits and dots and
// IPv6 has a colon, so a host name is told apart without building the
// address parser's error.
bool isAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return static_cast<bool>(common::parseAddr(host));
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return static_cast<bool>(common::parseAddr(host));
}

}  // namespace

namespace {

std::string_view sniQuery(const Values& values) {
  return query(values, {"sni"_key, "peer"_key, "servername"_key, "serverName"_key, "server_name"_key});
}

// The TLS keys of a query, with the server name already read.
TlsQuery tlsQuery(const Values& values, std::string_view sni) {
  TlsQuery q;
  q.serverName = sni;
  q.alpn = values.get("alpn"_key);
  q.insecure =
      truthy(query(values, {"allowInsecure"_key, "insecure"_key, "allow_insecure"_key, "skip-cert-verify"_key}));
  q.fingerprint = query(values, {"fp"_key, "fingerprint"_key, "client-fingerprint"_key});
  q.pinned = isCertHash(q.fingerprint) || isCertHash(query(values, {"pinSHA256"_key, "pinsha256"_key, "pin-sha256"_key,
                                                                    "pinnedPeerCertSha256"_key, "pcs"_key}));
  q.publicKey = query(values, {"pbk"_key, "publicKey"_key, "public-key"_key, "public_key"_key});
  if (!q.publicKey.empty()) q.shortId = query(values, {"sid"_key, "shortId"_key, "short-id"_key, "short_id"_key});
  return q;
}

}  // namespace

std::string_view queryValue(std::string_view value, const Values& keeper) {
  const std::string_view t = common::trimSpace(value);
  return t.empty() ? t : markdownText(t, keeper);
}

MapRef putTLS(OutMap& outbound, const TlsQuery& q, std::string_view host) {
  // Written in place: moving a finished map into the outbound would copy it.
  outbound.erase("tls");
  MapRef tls = outbound.map("tls");
  tls.set("enabled", true);
  if (!q.serverName.empty()) {
    tls.set("server_name", q.serverName);
  } else if (!host.empty() && !isAddress(host)) {
    tls.set("server_name", host);
  }
  putList(tls, "alpn", q.alpn);

  std::string_view fp = q.fingerprint;
  bool insecure = q.insecure;
  if (q.pinned) {
    // A pinned certificate is checked by hash, not by the usual chain.
    insecure = true;
    if (isCertHash(fp)) fp = {};
  }
  if (insecure) tls.set("insecure", true);

  if (!q.publicKey.empty()) {
    MapRef reality = tls.map("reality");
    reality.set("enabled", true);
    reality.set("public_key", q.publicKey);
    if (!q.shortId.empty()) reality.set("short_id", q.shortId);
    if (fp.empty()) fp = "chrome";
  }
  if (!fp.empty() && fp != "none") {
    MapRef utls = tls.map("utls");
    utls.set("enabled", true);
    utls.set("fingerprint", fp);
  }
  return tls;
}

MapRef putTLS(OutMap& outbound, const Values& values, std::string_view host) {
  return putTLS(outbound, tlsQuery(values, sniQuery(values)), host);
}

namespace {

enum class Network { PlainTcp, Http, Ws, Grpc, Quic, HttpUpgrade, Kcp, XHttp, Other };

// A lower-cased network name's kind.
Network networkOf(std::string_view net) {
  static constexpr std::pair<std::string_view, Network> kNames[] = {
      {"", Network::PlainTcp},   {"tcp", Network::PlainTcp},    {"raw", Network::PlainTcp},
      {"ws", Network::Ws},       {"websocket", Network::Ws},    {"grpc", Network::Grpc},
      {"http", Network::Http},   {"h2", Network::Http},         {"httpupgrade", Network::HttpUpgrade},
      {"quic", Network::Quic},   {"kcp", Network::Kcp},         {"mkcp", Network::Kcp},
      {"xhttp", Network::XHttp}, {"splithttp", Network::XHttp},
  };
  for (const auto& [name, kind] : kNames) {
    if (name.size() == net.size() && std::equal(name.begin(), name.end(), net.begin())) return kind;
  }
  return Network::Other;
}

}  // namespace

common::Status putTransport(OutMap& outbound, std::string_view network, std::string_view host, std::string_view path,
                            std::string_view serviceName, std::string_view headerType) {
  const Lowered lowered(network);
  const Network kind = networkOf(lowered.view());
  const bool plainTcp = kind == Network::PlainTcp;
  // Plain TCP without an HTTP header, the most common, needs no map at all.
  if (plainTcp && headerType != "http") return common::ok();
  if (kind == Network::Kcp) return common::fail(T("mKCP 是 Xray 专有的传输方式，sing-box 内核不支持"));
  if (kind == Network::XHttp) {
    return common::fail(
        T("XHTTP 是 Xray 专有的传输方式，sing-box 内核不支持，请在服务端改用 TCP / WS / gRPC / HTTPUpgrade"));
  }
  if (kind == Network::Other) {
    // The network comes from the link as written: show it as valid UTF-8.
    return common::fail(common::sprintf(T("sing-box 不支持传输方式 %s"), common::sanitizeUtf8(network)));
  }
  const bool http = plainTcp || kind == Network::Http;
  const bool ws = kind == Network::Ws;

  // Written in place: a map made apart would be copied into the outbound.
  outbound.erase("transport");
  MapRef t = outbound.map("transport");
  auto putPath = [&] {
    if (!path.empty()) t.set("path", path);
  };
  if (http) {
    t.set("type", "http");
    if (plainTcp) t.set("method", "GET");
    putList(t, "host", host);
    putPath();
  } else if (ws) {
    t.set("type", "ws");
    if (!path.empty()) {
      EarlyData ed = splitEarlyData(path);
      t.set("path", ed.path);
      if (ed.size > 0) {
        t.set("max_early_data", ed.size);
        t.set("early_data_header_name", "Sec-WebSocket-Protocol");
      }
    }
    if (!host.empty()) t.map("headers").set("Host", host);
  } else if (kind == Network::Grpc) {
    t.set("type", "grpc");
    if (!serviceName.empty()) {
      t.set("service_name", serviceName);
    } else if (!path.empty()) {
      t.set("service_name", path);
    }
  } else if (kind == Network::Quic) {
    t.set("type", "quic");
  } else {
    t.set("type", "httpupgrade");
    if (!host.empty()) t.set("host", host);
    putPath();
  }
  return common::ok();
}

common::Result<std::optional<json>> buildTransport(std::string_view network, std::string_view host,
                                                   std::string_view path, std::string_view serviceName,
                                                   std::string_view headerType) {
  OutMap outbound;
  if (auto st = putTransport(outbound, network, host, path, serviceName, headerType); !st) {
    return common::fail(st.error());
  }
  if (!outbound.contains("transport")) return std::optional<json>();
  return std::optional<json>(outbound.toJson()["transport"]);
}

namespace {

// Form encoding with the keys in byte order, values of a key in the order
// written.
std::string encodeValues(std::vector<Values::Pair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Values::Pair& a, const Values::Pair& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += common::queryEscape(key);
    out.push_back('=');
    out += common::queryEscape(value);
  }
  return out;
}

// Networks whose host parameter names the site, so it can serve as SNI.
bool hostNamesSite(std::string_view network) {
  const Network kind = networkOf(Lowered(network).view());
  return kind == Network::Http || kind == Network::Ws || kind == Network::HttpUpgrade;
}

// A lower-cased security value that asks for TLS.
bool isTlsSecurity(std::string_view security) {
  return security == "tls" || security == "reality" || security == "xtls";
}

}  // namespace

EarlyData splitEarlyData(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return {std::string(path), 0};
  // Nearly every such path asks for early data alone ("/ws?ed=2048").
  if (const std::string_view rest = path.substr(q + 1);
      rest.size() > 3 && rest.size() <= 12 && rest.starts_with("ed=") && rest[3] != '0' &&
      std::all_of(rest.begin() + 3, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t size = 0;
    for (char c : rest.substr(3)) size = size * 10 + (c - '0');
    return {std::string(path.substr(0, q)), size};
  }
  const Values values = parseValues(path.substr(q + 1));
  // A pair that fails to decode leaves the path as written.
  if (values.error) return {std::string(path), 0};
  auto ed = common::atoi(values.get("ed"));
  if (!ed.ok() || ed.value <= 0) return {std::string(path), 0};
  std::vector<Values::Pair> kept;
  std::copy_if(values.pairs.begin(), values.pairs.end(), std::back_inserter(kept),
               [](const Values::Pair& p) { return p.first != "ed"; });
  std::string out(path.substr(0, q));
  if (!kept.empty()) {
    out.push_back('?');
    out += encodeValues(kept);
  }
  return {std::move(out), ed.value};
}

common::Status applyStreamQuery(OutMap& outbound, const Values& values, std::string_view host, bool tlsByDefault) {
  const std::string_view network = query(values, {"type"_key, "network"_key, "net"_key});
  const std::string_view hostParam = values.get("host"_key);
  if (auto st = putTransport(outbound, network, hostParam, values.get("path"_key),
                             query(values, {"serviceName"_key, "service_name"_key, "service-name"_key}),
                             values.get("headerType"_key));
      !st) {
    return st;
  }

  const std::string_view security = values.get("security"_key);
  const bool tls = security.empty()
                       ? tlsByDefault || !query(values, {"pbk"_key, "publicKey"_key, "public-key"_key}).empty()
                       : isTlsSecurity(Lowered(security).view());
  if (!tls) return common::ok();

  std::string_view sni = sniQuery(values);
  if (sni.empty() && hostNamesSite(network)) {
    // The first host parameter stands in as the server name.
    sni = markdownText(firstListItem(hostParam), values);
  }
  putTLS(outbound, tlsQuery(values, sni), host);
  return common::ok();
}

}  // namespace corvane::link

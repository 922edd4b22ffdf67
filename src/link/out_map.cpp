#include "link/out_map.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace corvane::link {

using common::json;

namespace {

// Room the writer may overrun past what it writes: it stores texts a block
// at a time.
constexpr std::size_t kSlack = 32;
constexpr std::size_t kBlock = 16;

bool jsonValidUtf8(const json& v) {
  if (v.is_string()) return common::validUtf8(v.get_ref<const std::string&>());
  if (v.is_array()) return std::all_of(v.begin(), v.end(), jsonValidUtf8);
  if (v.is_object()) {
    for (const auto& [key, value] : v.get_ref<const json::object_t&>()) {
      if (!common::validUtf8(key) || !jsonValidUtf8(value)) return false;
    }
  }
  return true;
}

std::string_view afterPrefix(std::string_view key) { return key.size() > 8 ? key.substr(8) : std::string_view(); }

// Byte order of a member's key and key.
int compareKey(std::uint64_t memberPrefix, std::string_view memberKey, const MapKey& k) {
  const std::string_view key = k.text;
  if (memberPrefix != k.prefix) return memberPrefix < k.prefix ? -1 : 1;
  // Equal prefixes: a key of up to 8 bytes is the start of the other.
  if (memberKey.size() <= 8 || key.size() <= 8) {
    return memberKey.size() == key.size() ? 0 : memberKey.size() < key.size() ? -1 : 1;
  }
  return afterPrefix(memberKey).compare(afterPrefix(key));
}

// Copies a short text (a key) without a call; memcpy of a variable size is
// a call, and an outbound has a score of keys.
inline char* copyShort(char* out, const char* p, std::size_t n) {
  if (n > 16) {
    // Whole blocks, then the last block overlapping the one before.
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, p + i, 16);
    std::memcpy(out + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + n - 4, p + n - 4, 4);
  } else if (n > 0) {
    out[0] = p[0];
    out[n / 2] = p[n / 2];
    out[n - 1] = p[n - 1];
  }
  return out + n;
}

// Writes the text at p quoted. p is followed by readable bytes up to the
// next block; out has kSlack bytes of room beyond the text's quoted size.
// Nearly every text has nothing to escape: it goes a block at a time.
char* writeText(char* out, const char* p, std::size_t n) {
#if defined(__SSE2__)
  char* dst = out + 1;
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i two = _mm_set1_epi8(2);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i angle = _mm_set1_epi8('>');     // '<' or '>' with bit 1 set
  const __m128i quoteAmp = _mm_set1_epi8('&');  // '"' or '&' with bit 2 set
  const __m128i backslash = _mm_set1_epi8('\\');
  for (std::size_t i = 0; i < n; i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes from 0x80 up count as below 0x20 too.
    __m128i bad = _mm_cmplt_epi8(v, below);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, two), angle));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, four), quoteAmp));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    if (n - i < kBlock) mask &= (1u << (n - i)) - 1;
    if (mask != 0) return common::writeJsonQuoted(out, std::string_view(p, n));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  *out = '"';
  dst[n] = '"';
  return dst + n + 1;
#else
  return common::writeJsonQuoted(out, std::string_view(p, n));
#endif
}

}  // namespace

// ---- OutMap::Texts --------------------------------------------------------

OutMap::Texts::Texts(Texts&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

OutMap::Texts& OutMap::Texts::operator=(Texts&& other) noexcept {
  data_ = std::move(other.data_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

// ---- Spares ---------------------------------------------------------------

namespace {

// Room for the members and texts of a common link at once.
constexpr std::size_t kMembers = 24;
constexpr std::uint32_t kTextRoom = 512;
// Larger member arrays are freed, not kept; so are grown text buffers.
constexpr std::size_t kKeptMembers = 256;

// Set once the thread's spares are destroyed, for maps dropped after them
// (by a thread's other destructors).
thread_local bool sparesGone = false;

}  // namespace

struct OutMap::Spares {
  static constexpr int kKept = 4;
  std::vector<Member> members[kKept];
  int memberCount = 0;
  std::unique_ptr<char[]> texts[kKept];
  int textCount = 0;

  ~Spares() { sparesGone = true; }
};

OutMap::Spares* OutMap::spares() {
  thread_local Spares s;
  return sparesGone ? nullptr : &s;
}

void OutMap::Texts::release() {
  if (capacity_ == kTextRoom) {
    if (Spares* s = spares(); s && s->textCount < Spares::kKept) s->texts[s->textCount++] = std::move(data_);
  }
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

void OutMap::release() {
  if (members_.capacity() >= kMembers && members_.capacity() <= kKeptMembers) {
    if (Spares* s = spares(); s && s->memberCount < Spares::kKept) {
      members_.clear();
      s->members[s->memberCount++] = std::move(members_);
    }
  }
  members_ = {};
  first_ = kNone;
  texts_.release();
  bound_ = 2;
  trees_.clear();
  ownedKeys_.clear();
}

void OutMap::reserveMembers() {
  if (Spares* s = spares(); s && s->memberCount > 0) {
    members_ = std::move(s->members[--s->memberCount]);
  } else {
    members_.reserve(kMembers);
  }
}

// ---- OutMap::Texts --------------------------------------------------------

std::uint32_t OutMap::Texts::add(std::string_view s) {
  const std::uint32_t at = size_;
  if (std::size_t{size_} + s.size() + kBlock > capacity_) [[unlikely]] {
    grow(s);
  } else if (s.size() <= 64) {
    copyShort(data_.get() + size_, s.data(), s.size());
  } else {
    std::memcpy(data_.get() + size_, s.data(), s.size());
  }
  size_ += static_cast<std::uint32_t>(s.size());
  // The block after the last text is read, never used.
  std::memset(data_.get() + size_, 0, kBlock);
  return at;
}

void OutMap::Texts::grow(std::string_view s) {
  const std::size_t need = std::size_t{size_} + s.size() + kBlock;
  const std::size_t capacity = std::max<std::size_t>({kTextRoom, 2 * std::size_t{capacity_}, need});
  std::unique_ptr<char[]> grown;
  if (Spares* spare = capacity == kTextRoom ? spares() : nullptr; spare && spare->textCount > 0) {
    grown = std::move(spare->texts[--spare->textCount]);
  } else {
    grown = std::make_unique_for_overwrite<char[]>(capacity);
  }
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  // s may lie in the old buffer: copied before that goes.
  if (!s.empty()) std::memcpy(grown.get() + size_, s.data(), s.size());
  data_ = std::move(grown);
  capacity_ = static_cast<std::uint32_t>(capacity);
}

// ---- OutMap ---------------------------------------------------------------

OutMap::OutMap(OutMap&& other) noexcept
    : members_(std::move(other.members_)),
      first_(std::exchange(other.first_, kNone)),
      texts_(std::move(other.texts_)),
      bound_(std::exchange(other.bound_, 2)),
      trees_(std::move(other.trees_)),
      ownedKeys_(std::move(other.ownedKeys_)) {
  other.members_.clear();
}

OutMap& OutMap::operator=(OutMap&& other) noexcept {
  if (this == &other) return *this;
  release();
  members_ = std::move(other.members_);
  other.members_.clear();
  first_ = std::exchange(other.first_, kNone);
  texts_ = std::move(other.texts_);
  bound_ = std::exchange(other.bound_, 2);
  trees_ = std::move(other.trees_);
  ownedKeys_ = std::move(other.ownedKeys_);
  return *this;
}

std::int32_t OutMap::find(std::int32_t map, const MapKey& key) const {
  for (std::int32_t id = firstOf(map); id != kNone;) {
    const Member& m = at(id);
    const int c = compareKey(m.prefix, m.keyView(), key);
    if (c == 0) return id;
    if (c > 0) break;  // the chain is in key order
    id = m.next;
  }
  return kNone;
}

inline std::int32_t OutMap::push(const MapKey& key, Kind kind) {
  if (members_.capacity() == 0) [[unlikely]]
    reserveMembers();
  members_.push_back(Member{key.text.data(), key.prefix, 0, static_cast<std::uint32_t>(key.text.size()), kNone, kNone,
                            0, 0, kind, false});
  // Its key quoted, a colon or comma; a container's brackets.
  bound_ += key.text.size() + 4;
  if (kind == Kind::List || kind == Kind::Map) bound_ += 2;
  return static_cast<std::int32_t>(members_.size() - 1);
}

[[gnu::always_inline]] inline std::int32_t OutMap::slot(std::int32_t map, const MapKey& key, Kind kind) {
  const std::int32_t id = push(key, kind);
  // Found after the push: the chain links live in members_.
  std::int32_t* link = &firstOf(map);
  while (*link != kNone) {
    Member& m = at(*link);
    const int c = compareKey(m.prefix, m.keyView(), key);
    if (c == 0) {
      // Replaced: what the old member held is no longer reachable.
      at(id).next = m.next;
      *link = id;
      return id;
    }
    if (c > 0) break;
    link = &m.next;
  }
  at(id).next = *link;
  *link = id;
  return id;
}

void OutMap::splice(std::int32_t map, OutMap&& other) {
  const auto base = static_cast<std::int32_t>(members_.size());
  const auto treeBase = static_cast<std::int64_t>(trees_.size());
  const std::uint32_t textBase = texts_.size();
  if (other.texts_.size() > 0) texts_.add(std::string_view(other.texts_.at(0), other.texts_.size()));
  if (members_.capacity() < members_.size() + other.members_.size()) {
    members_.reserve(std::max<std::size_t>(kMembers, 2 * (members_.size() + other.members_.size())));
  }
  const auto shift = [base](std::int32_t id) { return id == kNone ? kNone : id + base; };
  for (Member m : other.members_) {
    m.next = shift(m.next);
    m.first = shift(m.first);
    m.textAt += textBase;
    if (m.kind == Kind::Json) m.number += treeBase;
    members_.push_back(m);
  }
  at(map).first = shift(other.first_);
  bound_ += other.bound_;
  for (auto& t : other.trees_) trees_.push_back(std::move(t));
  for (auto& k : other.ownedKeys_) ownedKeys_.push_back(std::move(k));
  other.release();
}

bool OutMap::validUtf8() const { return validUtf8(first_); }

bool OutMap::validUtf8(std::int32_t first) const {
  for (std::int32_t id = first; id != kNone; id = at(id).next) {
    const Member& m = at(id);
    // The readers' own keys are ASCII.
    if (m.ownedKey && !common::validUtf8(m.keyView())) return false;
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item:
        if (!common::validUtf8(textOf(m))) return false;
        break;
      case Kind::Json:
        if (!jsonValidUtf8(*trees_[static_cast<std::size_t>(m.number)])) return false;
        break;
      case Kind::List:
      case Kind::Map:
        if (!validUtf8(m.first)) return false;
        break;
      default: break;
    }
  }
  return true;
}

char* OutMap::write(char* out, std::int32_t first, bool list) const {
  *out++ = list ? '[' : '{';
  for (std::int32_t id = first; id != kNone;) {
    const Member& m = at(id);
    if (id != first) *out++ = ',';
    if (!list && m.ownedKey) {
      out = common::writeJsonQuoted(out, m.keyView());
      *out++ = ':';
    } else if (!list) {
      // The readers' own key constants have nothing to escape.
      *out++ = '"';
      out = copyShort(out, m.key, m.keySize);
      *out++ = '"';
      *out++ = ':';
    }
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item: out = writeText(out, texts_.at(m.textAt), m.textSize); break;
      case Kind::Int: out = std::to_chars(out, out + 20, m.number).ptr; break;
      case Kind::Bool:
        if (m.number != 0) {
          std::memcpy(out, "true", 4);
          out += 4;
        } else {
          std::memcpy(out, "false", 5);
          out += 5;
        }
        break;
      case Kind::List: out = write(out, m.first, true); break;
      case Kind::Map: out = write(out, m.first, false); break;
      case Kind::Json:
        std::memcpy(out, texts_.at(m.textAt), m.textSize);
        out += m.textSize;
        break;
    }
    id = m.next;
  }
  *out++ = list ? ']' : '}';
  return out;
}

std::string OutMap::compactText() const {
  // Written into room for the longest form, then kept at its own size: a
  // node list holds tens of thousands of these.
  constexpr std::size_t kScratch = 16 * 1024;
  thread_local std::unique_ptr<char[]> scratch;
  const std::size_t room = bound_ + kSlack;
  if (room > kScratch) {
    std::string big;
    big.resize_and_overwrite(
        room, [&](char* buf, std::size_t) { return static_cast<std::size_t>(write(buf, first_, false) - buf); });
    big.shrink_to_fit();
    return big;
  }
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  const char* end = write(scratch.get(), first_, false);
  return std::string(scratch.get(), static_cast<std::size_t>(end - scratch.get()));
}

json OutMap::toJson() const { return toJson(first_, false); }

json OutMap::toJson(std::int32_t first, bool list) const {
  json out = list ? json::array() : json::object();
  for (std::int32_t id = first; id != kNone; id = at(id).next) {
    const Member& m = at(id);
    json v;
    switch (m.kind) {
      case Kind::Text:
      case Kind::Item: v = std::string(textOf(m)); break;
      case Kind::Int: v = m.number; break;
      case Kind::Bool: v = m.number != 0; break;
      case Kind::List: v = toJson(m.first, true); break;
      case Kind::Map: v = toJson(m.first, false); break;
      case Kind::Json: v = *trees_[static_cast<std::size_t>(m.number)]; break;
    }
    if (list) {
      out.push_back(std::move(v));
    } else {
      out[std::string(m.keyView())] = std::move(v);
    }
  }
  return out;
}

// ---- MapRef ---------------------------------------------------------------

void MapRef::set(const MapKey& key, std::string_view value) {
  const std::int32_t id = owner_->slot(id_, key, OutMap::Kind::Text);
  const std::uint32_t at = owner_->texts_.add(value);
  OutMap::Member& m = owner_->at(id);
  m.textAt = at;
  m.textSize = static_cast<std::uint32_t>(value.size());
  // Every byte may become six, and the quotes.
  owner_->bound_ += 6 * value.size() + 2;
}

void MapRef::set(const MapKey& key, std::int64_t value) {
  owner_->at(owner_->slot(id_, key, OutMap::Kind::Int)).number = value;
  owner_->bound_ += 20;
}

void MapRef::set(const MapKey& key, bool value) {
  owner_->at(owner_->slot(id_, key, OutMap::Kind::Bool)).number = value ? 1 : 0;
  owner_->bound_ += 5;
}

template <class Items>
void MapRef::setItems(const MapKey& key, const Items& items) {
  OutMap& o = *owner_;
  const std::int32_t listId = o.slot(id_, key, OutMap::Kind::List);
  std::int32_t last = OutMap::kNone;
  for (const auto& i : items) {
    const std::string_view item(i);
    const std::int32_t id = o.push(std::string_view(), OutMap::Kind::Item);
    const std::uint32_t at = o.texts_.add(item);
    OutMap::Member& m = o.at(id);
    m.textAt = at;
    m.textSize = static_cast<std::uint32_t>(item.size());
    o.bound_ += 6 * item.size() + 2;
    (last == OutMap::kNone ? o.at(listId).first : o.at(last).next) = id;
    last = id;
  }
}

void MapRef::set(const MapKey& key, const std::vector<std::string>& list) { setItems(key, list); }

void MapRef::set(const MapKey& key, std::span<const std::string_view> list) { setItems(key, list); }

void MapRef::set(const MapKey& key, OutMap map) {
  owner_->splice(owner_->slot(id_, key, OutMap::Kind::Map), std::move(map));
}

void MapRef::setJson(const MapKey& key, const common::json& value) {
  const std::string text = common::canonicalJson(value);
  const std::int32_t id = owner_->slot(id_, key, OutMap::Kind::Json);
  const std::uint32_t at = owner_->texts_.add(text);
  OutMap::Member& m = owner_->at(id);
  m.number = static_cast<std::int64_t>(owner_->trees_.size());
  m.textAt = at;
  m.textSize = static_cast<std::uint32_t>(text.size());
  owner_->bound_ += text.size();
  owner_->trees_.push_back(std::make_shared<const common::json>(value));
}

void MapRef::setOwnedKey(std::string key, std::string_view value) {
  std::string_view held;
  if (std::int32_t id = owner_->find(id_, key); id != OutMap::kNone) {
    // The key already lives in ownedKeys_.
    held = owner_->at(id).keyView();
  } else {
    owner_->ownedKeys_.push_back(std::make_unique<std::string>(std::move(key)));
    held = *owner_->ownedKeys_.back();
  }
  set(held, value);
  owner_->members_.back().ownedKey = true;
  // Every byte of the key may become six.
  owner_->bound_ += 5 * held.size();
}

MapRef MapRef::map(const MapKey& key) {
  if (std::int32_t id = owner_->find(id_, key); id != OutMap::kNone && owner_->at(id).kind == OutMap::Kind::Map) {
    return MapRef(owner_, id);
  }
  return MapRef(owner_, owner_->slot(id_, key, OutMap::Kind::Map));
}

bool MapRef::contains(const MapKey& key) const { return owner_->find(id_, key) != OutMap::kNone; }

void MapRef::erase(const MapKey& key) {
  for (std::int32_t* link = &owner_->firstOf(id_); *link != OutMap::kNone;) {
    OutMap::Member& m = owner_->at(*link);
    const int c = compareKey(m.prefix, m.keyView(), key);
    if (c == 0) {
      *link = m.next;
      return;
    }
    if (c > 0) return;
    link = &m.next;
  }
}

std::optional<std::string_view> MapRef::text(const MapKey& key) const {
  const std::int32_t id = owner_->find(id_, key);
  if (id == OutMap::kNone) return std::nullopt;
  const OutMap::Member& m = owner_->at(id);
  if (m.kind != OutMap::Kind::Text) return std::nullopt;
  return owner_->textOf(m);
}

std::optional<MapRef> MapRef::mapAt(const MapKey& key) const {
  const std::int32_t id = owner_->find(id_, key);
  if (id == OutMap::kNone || owner_->at(id).kind != OutMap::Kind::Map) return std::nullopt;
  return MapRef(owner_, id);
}

std::int64_t MapRef::integer(const MapKey& key, std::int64_t fallback) const {
  const std::int32_t id = owner_->find(id_, key);
  if (id == OutMap::kNone) return fallback;
  const OutMap::Member& m = owner_->at(id);
  return m.kind == OutMap::Kind::Int ? m.number : fallback;
}

}  // namespace corvane::link

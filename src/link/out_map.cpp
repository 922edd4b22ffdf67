#include "link/out_map.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace corvane::link {

using common::json;
using detail::kNoRank;
using detail::kOutKeyCount;
using detail::kOutKeys;

namespace {

// Room the writer may overrun past what it writes: it stores texts a block
// at a time.
constexpr std::size_t kSlack = 32;
constexpr std::size_t kBlock = 16;

// Each ranked key written `"key":`, stored whole in one step (with its size
// behind it: bytes past the key are overwritten by what follows).
struct alignas(32) KeyText {
  char text[31];
  std::uint8_t size;
};
consteval std::array<KeyText, kOutKeyCount> keyTexts() {
  std::array<KeyText, kOutKeyCount> out{};
  for (std::size_t i = 0; i < kOutKeyCount; ++i) {
    const std::string_view key = kOutKeys[i];
    KeyText& t = out[i];
    std::size_t n = 0;
    t.text[n++] = '"';
    for (char c : key) t.text[n++] = c;
    t.text[n++] = '"';
    t.text[n++] = ':';
    t.size = static_cast<std::uint8_t>(n);
  }
  return out;
}
constexpr std::array<KeyText, kOutKeyCount> kKeyTexts = keyTexts();
// What a member may take at most besides its text's bytes: its key as
// stored, a comma, and the longest number or a container's brackets.
constexpr std::size_t kMemberRoom = sizeof(KeyText) + 1 + 20 + 2;

consteval bool keysNeedNoEscape() {
  for (std::string_view key : kOutKeys) {
    if (key.size() + 3 > sizeof(KeyText::text)) return false;
    for (char c : key) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
  }
  return true;
}
static_assert(keysNeedNoEscape(), "the ranked keys are written as they are");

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

// Copies a short text without a call; memcpy of a variable size is a call,
// and an outbound has a score of texts.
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

#if defined(__SSE2__)
// The bytes of v that a JSON string cannot hold as they are: controls,
// '"', '\\', the HTML ones, and (signed, below 0x20 too) every byte from
// 0x80 up, which may need mending or escaping.
inline __m128i unwritableBytes(__m128i v) {
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i two = _mm_set1_epi8(2);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i angle = _mm_set1_epi8('>');     // '<' or '>' with bit 1 set
  const __m128i quoteAmp = _mm_set1_epi8('&');  // '"' or '&' with bit 2 set
  const __m128i backslash = _mm_set1_epi8('\\');
  __m128i bad = _mm_cmplt_epi8(v, below);
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, two), angle));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, four), quoteAmp));
  return _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
}
#endif

// Whether the n bytes at p may be written between quotes as they are; p
// is followed by kBlock readable bytes.
inline bool writableAsIs(const char* p, std::size_t n) {
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    seen = _mm_or_si128(seen, unwritableBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
  }
  unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(seen));
  if (i < n) {
    const auto last = static_cast<unsigned>(
        _mm_movemask_epi8(unwritableBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))));
    bad |= last & ((1u << (n - i)) - 1);
  }
  return bad == 0;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

// Writes the text at p quoted. p is followed by kBlock readable bytes; out
// has kSlack bytes of room beyond the text's quoted size. With AsIs the
// caller knows the text needs no escaping: it is copied a block at a time.
// Otherwise each block is looked at as it is copied (nearly every text
// has nothing to escape).
template <bool AsIs>
inline char* writeText(char* out, const char* p, std::size_t n) {
#if defined(__SSE2__)
  char* dst = out + 1;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if constexpr (!AsIs) {
      auto bad = static_cast<unsigned>(_mm_movemask_epi8(unwritableBytes(v)));
      if (n - i < kBlock) bad &= (1u << (n - i)) - 1;
      if (bad != 0) [[unlikely]]
        return common::writeJsonQuoted(out, std::string_view(p, n));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
  *out = '"';
  dst[n] = '"';
  return dst + n + 1;
#else
  return common::writeJsonQuoted(out, std::string_view(p, n));
#endif
}

// A growing array of plain records, not initialised when made: every
// record is written whole before it is read.
template <class T>
class Pool {
 public:
  explicit Pool(std::uint32_t capacity) : data_(std::make_unique_for_overwrite<T[]>(capacity)), capacity_(capacity) {}
  T& operator[](std::int32_t i) { return data_[static_cast<std::size_t>(i)]; }
  const T& operator[](std::int32_t i) const { return data_[static_cast<std::size_t>(i)]; }
  std::int32_t size() const { return static_cast<std::int32_t>(size_); }
  std::uint32_t capacity() const { return capacity_; }
  // The index of a new record.
  std::int32_t push() {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    return static_cast<std::int32_t>(size_++);
  }
  bool full() const { return size_ == capacity_; }
  // push() when not full().
  std::int32_t pushInRoom() { return static_cast<std::int32_t>(size_++); }
  void reserve(std::uint32_t n) {
    if (n > capacity_) grow(n);
  }
  void clear() { size_ = 0; }

 private:
  void grow(std::uint32_t need) {
    const std::uint32_t capacity = std::max(2 * capacity_, need);
    auto grown = std::make_unique_for_overwrite<T[]>(capacity);
    std::copy_n(data_.get(), size_, grown.get());
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  std::unique_ptr<T[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_;
};

// Room for the members, maps and texts of a common link at once.
constexpr std::uint32_t kValueRoom = 32;
constexpr std::uint32_t kNodeRoom = 8;
constexpr std::uint32_t kTextRoom = 512;
// Storage grown past these is freed, not kept.
constexpr std::uint32_t kKeptValues = 1024;
constexpr std::uint32_t kKeptNodes = 64;
constexpr std::uint32_t kKeptText = 16 * 1024;

constexpr std::int32_t kNone = -1;

enum class Kind : std::uint8_t { Text, Int, Bool, List, Item, Map, Json };

// One value. Text, Item: textAt and textSize; Int: number; Bool: number 0
// or 1; List: its items are the textSize values from number on; Map:
// number is the map's node; Json: textAt and textSize hold its compact
// text and number its tree.
struct Value {
  std::int64_t number;
  std::uint32_t textAt;
  std::uint32_t textSize;
  Kind kind;
};

// One map: the ranked keys present and their values, and the chain of
// members with other keys, in byte order of their keys.
struct MapNode {
  std::uint64_t present;
  std::int32_t extra;
  std::int32_t slot[kOutKeyCount];
};

// A member whose key has no rank; the key is copied into the texts.
struct Extra {
  std::uint32_t keyAt;
  std::uint32_t keySize;
  std::int32_t value;
  std::int32_t next;
};

// Every text of the map, followed by readable bytes so the writer may
// look at a text a block at a time.
class Texts {
 public:
  explicit Texts(std::uint32_t capacity) : data_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}
  // Copies s in (s may lie in the buffer itself); returns where it went.
  std::uint32_t add(std::string_view s) {
    if (std::size_t{size_} + s.size() + kBlock > capacity_) [[unlikely]]
      s = makeRoom(s, s.size());
    const std::uint32_t at = size_;
    copy(data_.get() + size_, s);
    size_ += static_cast<std::uint32_t>(s.size());
    return at;
  }
  // The same for a member's text.
  std::uint32_t addText(std::string_view s) {
    if (!roomFor(s.size())) [[unlikely]]
      s = makeRoom(s, s.size() + kBlock);
    if (s.size() > 64) [[unlikely]]
      return add(s);
    return addShortInRoom(s);
  }
  bool roomFor(std::size_t n) const { return std::size_t{size_} + n + 2 * kBlock <= capacity_; }
  // addText for a text of up to 64 bytes when roomFor(s.size()).
  std::uint32_t addShortInRoom(std::string_view s) {
    // Through locals: the bytes stored might otherwise be taken to change
    // the buffer's place and size.
    const std::uint32_t at = size_;
    copyShort(data_.get() + at, s.data(), s.size());
    size_ = at + static_cast<std::uint32_t>(s.size());
    return at;
  }
  const char* at(std::uint32_t offset) const { return data_.get() + offset; }
  std::string_view view(std::uint32_t offset, std::uint32_t size) const { return {data_.get() + offset, size}; }
  std::uint32_t size() const { return size_; }
  std::uint32_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }

 private:
  static void copy(char* out, std::string_view s) {
    if (s.size() <= 64) {
      copyShort(out, s.data(), s.size());
    } else {
      std::memcpy(out, s.data(), s.size());
    }
  }
  // Moves to a buffer with room for more bytes; returns s, moved along
  // when it lay in the old buffer. The buffer is zeroed when made: what
  // lies past the last text is read, never used.
  [[gnu::noinline]] std::string_view makeRoom(std::string_view s, std::size_t more) {
    const std::size_t need = std::size_t{size_} + more + kBlock;
    const std::size_t capacity = std::max<std::size_t>(2 * std::size_t{capacity_}, need);
    auto grown = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    const auto from = reinterpret_cast<std::uintptr_t>(s.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(data_.get());
    if (from >= begin && from < begin + size_) s = std::string_view(grown.get() + (from - begin), s.size());
    data_ = std::move(grown);
    capacity_ = static_cast<std::uint32_t>(capacity);
    return s;
  }

  std::unique_ptr<char[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_;
};

}  // namespace

// ---- Storage --------------------------------------------------------------

struct OutMap::Storage {
  Pool<Value> values{kValueRoom};
  Pool<MapNode> nodes{kNodeRoom};
  std::vector<Extra> extras;
  Texts texts{kTextRoom};
  std::vector<std::shared_ptr<const json>> trees;
  // No tree or key without rank was added: then the map is valid UTF-8
  // when its texts are ASCII.
  bool plain = true;

  // Makes an empty map; returns its node.
  std::int32_t addNode() {
    const std::int32_t id = nodes.push();
    nodes[id].present = 0;
    nodes[id].extra = kNone;
    return id;
  }
  void clear() {
    values.clear();
    nodes.clear();
    extras.clear();
    texts.clear();
    // Trees are rare; letting go of them out of line keeps handing the
    // storage back free of a frame.
    if (!trees.empty()) [[unlikely]]
      clearTrees();
    plain = true;
  }
  [[gnu::noinline]] void clearTrees() noexcept { trees.clear(); }
  bool worthKeeping() const {
    return values.capacity() <= kKeptValues && nodes.capacity() <= kKeptNodes && texts.capacity() <= kKeptText;
  }

  std::string_view keyOf(const Extra& e) const { return texts.view(e.keyAt, e.keySize); }

  // The value of key in map node, or null.
  const Value* find(std::int32_t node, MapKey key) const {
    const MapNode& n = nodes[node];
    if (key.rank != kNoRank) [[likely]] {
      return (n.present >> key.rank & 1) != 0 ? &values[n.slot[key.rank]] : nullptr;
    }
    return findExtra(n, key.text());
  }
  // find() in a map that may have no storage yet.
  [[gnu::noinline]] static const Value* findIn(const Storage* s, std::int32_t node, MapKey key) {
    return s != nullptr ? s->find(node, key) : nullptr;
  }
  [[gnu::noinline]] const Value* findExtra(const MapNode& n, std::string_view key) const {
    for (std::int32_t e = n.extra; e != kNone; e = extras[static_cast<std::size_t>(e)].next) {
      const Extra& x = extras[static_cast<std::size_t>(e)];
      const int c = keyOf(x).compare(key);
      if (c == 0) return &values[x.value];
      if (c > 0) break;  // the chain is in key order
    }
    return nullptr;
  }

  // Whether a ranked member with a text of n bytes fits without growing
  // anything: then setting it takes no call.
  bool roomForText(std::size_t n) const { return n <= 64 && texts.roomFor(n) && !values.full(); }
  // slot() for a ranked key when the values are not full.
  [[gnu::always_inline]] Value& rankedSlotInRoom(std::int32_t node, std::uint8_t rank) {
    MapNode& n = nodes[node];
    const std::uint64_t bit = std::uint64_t{1} << rank;
    if ((n.present & bit) != 0) return values[n.slot[rank]];
    const std::int32_t id = values.pushInRoom();
    n.present |= bit;
    n.slot[rank] = id;
    return values[id];
  }

  // The value of key in map node, made when absent; the caller writes it
  // whole (what a replaced value held is gone).
  [[gnu::always_inline]] Value& slot(std::int32_t node, MapKey key) {
    MapNode& n = nodes[node];
    if (key.rank != kNoRank) [[likely]] {
      const std::uint64_t bit = std::uint64_t{1} << key.rank;
      if ((n.present & bit) != 0) return values[n.slot[key.rank]];
      const std::int32_t id = values.push();
      n.present |= bit;
      n.slot[key.rank] = id;
      return values[id];
    }
    return extraSlot(node, key.text());
  }

  [[gnu::noinline]] Value& extraSlot(std::int32_t node, std::string_view key) {
    std::int32_t prev = kNone;
    std::int32_t e = nodes[node].extra;
    while (e != kNone) {
      const Extra& x = extras[static_cast<std::size_t>(e)];
      const int c = keyOf(x).compare(key);
      if (c == 0) return values[x.value];
      if (c > 0) break;
      prev = e;
      e = x.next;
    }
    const std::uint32_t keyAt = texts.add(key);
    plain = false;
    const std::int32_t value = values.push();
    const auto id = static_cast<std::int32_t>(extras.size());
    extras.push_back(Extra{keyAt, static_cast<std::uint32_t>(key.size()), value, e});
    (prev == kNone ? nodes[node].extra : extras[static_cast<std::size_t>(prev)].next) = id;
    return values[value];
  }

  void erase(std::int32_t node, MapKey key) {
    MapNode& n = nodes[node];
    if (key.rank != kNoRank) [[likely]] {
      n.present &= ~(std::uint64_t{1} << key.rank);
      return;
    }
    eraseExtra(n, key.text());
  }
  [[gnu::noinline]] void eraseExtra(MapNode& n, std::string_view key) {
    for (std::int32_t* link = &n.extra; *link != kNone;) {
      Extra& x = extras[static_cast<std::size_t>(*link)];
      const int c = keyOf(x).compare(key);
      if (c == 0) {
        *link = x.next;
        return;
      }
      if (c > 0) return;
      link = &x.next;
    }
  }

  // What the written text may take at most (beyond kSlack): every value
  // ever made counts, written or not, and every text byte may become six.
  std::size_t bound() const {
    return 2 + kMemberRoom * static_cast<std::size_t>(values.size()) + 6 * std::size_t{texts.size()} +
           3 * extras.size() + 2 * static_cast<std::size_t>(nodes.size());
  }

  // Storage of maps gone, kept for the thread's next maps.
  struct Spares;

  // Whether every text may be written as it is; texts no longer in the
  // map count too, which at worst sends the writer the careful way. One
  // pass over the texts costs less than a look at each as it is written.
  bool textsWritableAsIs() const { return writableAsIs(texts.at(0), texts.size()); }

  template <bool AsIs>
  char* writeText(char* out, const Value& v) const {
    return link::writeText<AsIs>(out, texts.at(v.textAt), v.textSize);
  }
  template <bool AsIs>
  char* writeValue(char* out, const Value& v) const;
  template <bool AsIs>
  char* writeMap(char* out, std::int32_t node) const;
  template <bool AsIs>
  char* writeMixed(char* out, const MapNode& n) const;
  char* write(char* out) const { return textsWritableAsIs() ? writeMap<true>(out, 0) : writeMap<false>(out, 0); }
  bool validUtf8(const Value& v) const;
  json toJson(const Value& v) const;
  json toJson(std::int32_t node) const;

  // Calls f(rank or kNoRank, key, value) for the members of map node in
  // key order.
  template <class F>
  void forEachMember(const MapNode& n, F f) const {
    std::uint64_t bits = n.present;
    std::int32_t e = n.extra;
    while (bits != 0 || e != kNone) {
      const auto rank = bits != 0 ? static_cast<std::size_t>(std::countr_zero(bits)) : kOutKeyCount;
      const Extra* x = e != kNone ? &extras[static_cast<std::size_t>(e)] : nullptr;
      // Ranked and other keys are never equal.
      if (x == nullptr || (rank < kOutKeyCount && kOutKeys[rank] < keyOf(*x))) {
        f(static_cast<std::uint8_t>(rank), kOutKeys[rank], values[n.slot[rank]]);
        bits &= bits - 1;
      } else {
        f(kNoRank, keyOf(*x), values[x->value]);
        e = x->next;
      }
    }
  }
};

// ---- Spares ---------------------------------------------------------------

// The thread's spares are plain data, reached without a thread-local
// guard or call on every map; an object of their own frees them when the
// thread ends, made when the thread first keeps one.
struct OutMap::Storage::Spares {
  static constexpr int kKept = 4;
  Storage* kept[kKept];
  int count;
  bool hooked;  // the freeing object is made
  bool gone;    // and destroyed: maps dropped later (by a thread's other destructors) are freed
  static constinit thread_local Spares list;
  static void hook() noexcept;
  struct Freer {
    ~Freer();
  };
};

constinit thread_local OutMap::Storage::Spares OutMap::Storage::Spares::list{};

[[gnu::noinline]] void OutMap::Storage::Spares::hook() noexcept {
  thread_local Freer freer;
  (void)freer;
  list.hooked = true;
}

OutMap::Storage::Spares::Freer::~Freer() {
  list.gone = true;
  for (int i = 0; i < list.count; ++i) delete list.kept[i];
  list.count = 0;
}

OutMap::Storage& OutMap::acquire() {
  auto& spares = Storage::Spares::list;
  if (spares.count > 0) [[likely]] {
    s_ = spares.kept[--spares.count];
  } else {
    s_ = new Storage();
  }
  s_->addNode();  // the top level
  return *s_;
}

void OutMap::release() noexcept {
  Storage* s = std::exchange(s_, nullptr);
  auto& spares = Storage::Spares::list;
  if (!spares.hooked && !spares.gone) [[unlikely]]
    Storage::Spares::hook();
  if (!spares.gone && spares.count < Storage::Spares::kKept && s->worthKeeping()) [[likely]] {
    s->clear();
    spares.kept[spares.count++] = s;
  } else {
    delete s;
  }
}

OutMap OutMap::outbound(std::string_view type, std::string_view server, std::int64_t port) {
  static constexpr std::uint8_t kType = detail::outKeyRank("type");
  static constexpr std::uint8_t kServer = detail::outKeyRank("server");
  static constexpr std::uint8_t kPort = detail::outKeyRank("server_port");
  static_assert(kType != kNoRank && kServer != kNoRank && kPort != kNoRank);
  OutMap m;
  Storage& s = m.acquire();
  if (type.size() > 64 || server.size() > 64 || !s.texts.roomFor(type.size() + server.size() + kBlock) ||
      s.values.size() + 3 > static_cast<std::int32_t>(s.values.capacity())) [[unlikely]] {
    m.set("type", type);
    m.set("server", server);
    m.set("server_port", port);
    return m;
  }
  const std::uint32_t typeAt = s.texts.addShortInRoom(type);
  const std::uint32_t serverAt = s.texts.addShortInRoom(server);
  const std::int32_t first = s.values.size();
  for (int i = 0; i < 3; ++i) s.values.pushInRoom();
  s.values[first] = Value{0, typeAt, static_cast<std::uint32_t>(type.size()), Kind::Text};
  s.values[first + 1] = Value{0, serverAt, static_cast<std::uint32_t>(server.size()), Kind::Text};
  s.values[first + 2] = Value{port, 0, 0, Kind::Int};
  MapNode& top = s.nodes[0];
  top.present = std::uint64_t{1} << kType | std::uint64_t{1} << kServer | std::uint64_t{1} << kPort;
  top.slot[kType] = first;
  top.slot[kServer] = first + 1;
  top.slot[kPort] = first + 2;
  return m;
}

OutMap& OutMap::operator=(OutMap&& other) noexcept {
  if (this == &other) return *this;
  if (s_ != nullptr) release();
  s_ = std::exchange(other.s_, nullptr);
  return *this;
}

bool OutMap::empty() const { return s_ == nullptr || (s_->nodes[0].present == 0 && s_->nodes[0].extra == kNone); }

// ---- Writing --------------------------------------------------------------

template <bool AsIs>
inline char* OutMap::Storage::writeValue(char* out, const Value& v) const {
  // Texts first: most members are.
  if (v.kind == Kind::Text) [[likely]]
    return writeText<AsIs>(out, v);
  switch (v.kind) {
    case Kind::Text:
    case Kind::Item: return writeText<AsIs>(out, v);
    case Kind::Int: return std::to_chars(out, out + 20, v.number).ptr;
    case Kind::Bool:
      if (v.number != 0) {
        std::memcpy(out, "true", 4);
        return out + 4;
      }
      std::memcpy(out, "false", 5);
      return out + 5;
    case Kind::List: {
      *out++ = '[';
      const auto first = static_cast<std::int32_t>(v.number);
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(v.textSize); ++i) {
        out = writeText<AsIs>(out, values[first + i]);
        *out++ = ',';
      }
      // The last comma becomes the bracket.
      out -= v.textSize != 0 ? 1 : 0;
      *out++ = ']';
      return out;
    }
    case Kind::Map: return writeMap<AsIs>(out, static_cast<std::int32_t>(v.number));
    case Kind::Json: std::memcpy(out, texts.at(v.textAt), v.textSize); return out + v.textSize;
  }
  return out;
}

template <bool AsIs>
char* OutMap::Storage::writeMap(char* out, std::int32_t node) const {
  const MapNode& n = nodes[node];
  *out++ = '{';
  if (n.extra != kNone) [[unlikely]]
    return writeMixed<AsIs>(out, n);
  const Value* const valueData = &values[0];
  const char* const textData = texts.at(0);
  for (std::uint64_t bits = n.present; bits != 0; bits &= bits - 1) {
    const auto rank = static_cast<std::size_t>(std::countr_zero(bits));
    std::memcpy(out, &kKeyTexts[rank], sizeof(KeyText));
    out += kKeyTexts[rank].size;
    // Read through locals: stores through out might otherwise be taken to
    // change the buffers' places.
    const Value& v = valueData[n.slot[rank]];
    if (v.kind == Kind::Text) [[likely]] {
      out = link::writeText<AsIs>(out, textData + v.textAt, v.textSize);
    } else {
      out = writeValue<AsIs>(out, v);
    }
    *out++ = ',';
  }
  // The last comma becomes the brace.
  out -= n.present != 0 ? 1 : 0;
  *out++ = '}';
  return out;
}

template <bool AsIs>
char* OutMap::Storage::writeMixed(char* out, const MapNode& n) const {
  bool any = false;
  forEachMember(n, [&](std::uint8_t rank, std::string_view key, const Value& v) {
    if (rank != kNoRank) {
      std::memcpy(out, &kKeyTexts[rank], sizeof(KeyText));
      out += kKeyTexts[rank].size;
    } else {
      out = common::writeJsonQuoted(out, key);
      *out++ = ':';
    }
    out = writeValue<AsIs>(out, v);
    *out++ = ',';
    any = true;
  });
  out -= any ? 1 : 0;
  *out++ = '}';
  return out;
}

std::string OutMap::compactText() const {
  if (s_ == nullptr) return "{}";
  // Written into room for the longest form, then kept at its own size: a
  // node list holds tens of thousands of these.
  constexpr std::size_t kScratch = 16 * 1024;
  thread_local std::unique_ptr<char[]> scratch;
  const std::size_t room = s_->bound() + kSlack;
  if (room > kScratch) {
    std::string big;
    big.resize_and_overwrite(room,
                             [&](char* buf, std::size_t) { return static_cast<std::size_t>(s_->write(buf) - buf); });
    big.shrink_to_fit();
    return big;
  }
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  const char* end = s_->write(scratch.get());
  return std::string(scratch.get(), static_cast<std::size_t>(end - scratch.get()));
}

// ---- Checking and trees ---------------------------------------------------

bool OutMap::Storage::validUtf8(const Value& v) const {
  switch (v.kind) {
    case Kind::Text:
    case Kind::Item: return common::validUtf8(texts.view(v.textAt, v.textSize));
    case Kind::Json: return jsonValidUtf8(*trees[static_cast<std::size_t>(v.number)]);
    case Kind::List:
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(v.textSize); ++i) {
        if (!validUtf8(values[static_cast<std::int32_t>(v.number) + i])) return false;
      }
      return true;
    case Kind::Map: {
      bool valid = true;
      forEachMember(nodes[static_cast<std::int32_t>(v.number)],
                    [&](std::uint8_t rank, std::string_view key, const Value& member) {
                      // The ranked keys are ASCII.
                      if (valid && rank == kNoRank && !common::validUtf8(key)) valid = false;
                      if (valid && !validUtf8(member)) valid = false;
                    });
      return valid;
    }
    default: return true;
  }
}

bool OutMap::validUtf8() const {
  return s_ == nullptr || (s_->plain && common::isAscii(s_->texts.view(0, s_->texts.size()))) ||
         s_->validUtf8(Value{0, 0, 0, Kind::Map});
}

json OutMap::Storage::toJson(const Value& v) const {
  switch (v.kind) {
    case Kind::Text:
    case Kind::Item: return std::string(texts.view(v.textAt, v.textSize));
    case Kind::Int: return v.number;
    case Kind::Bool: return v.number != 0;
    case Kind::List: {
      json out = json::array();
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(v.textSize); ++i) {
        out.push_back(toJson(values[static_cast<std::int32_t>(v.number) + i]));
      }
      return out;
    }
    case Kind::Map: return toJson(static_cast<std::int32_t>(v.number));
    case Kind::Json: return *trees[static_cast<std::size_t>(v.number)];
  }
  return json();
}

json OutMap::Storage::toJson(std::int32_t node) const {
  json out = json::object();
  forEachMember(nodes[node],
                [&](std::uint8_t, std::string_view key, const Value& v) { out[std::string(key)] = toJson(v); });
  return out;
}

json OutMap::toJson() const { return s_ == nullptr ? json::object() : s_->toJson(0); }

// ---- MapRef ---------------------------------------------------------------

[[gnu::noinline]] void MapRef::setSlow(MapKey key, std::string_view value) {
  OutMap::Storage& s = owner_->storage();
  const std::uint32_t at = s.texts.addText(value);
  s.slot(node_, key) = Value{0, at, static_cast<std::uint32_t>(value.size()), Kind::Text};
}

[[gnu::noinline]] void MapRef::setSlow(MapKey key, std::int64_t number, bool isBool) {
  owner_->storage().slot(node_, key) = Value{number, 0, 0, isBool ? Kind::Bool : Kind::Int};
}

// The setters of texts and scalars take no call and no stack frame on
// their common road, which a reader takes a dozen times per link.
void MapRef::set(MapKey key, std::string_view value) {
  OutMap::Storage* s = owner_->s_;
  if (s == nullptr || key.rank == kNoRank || !s->roomForText(value.size())) [[unlikely]] {
    setSlow(key, value);
    return;
  }
  const std::uint32_t at = s->texts.addShortInRoom(value);
  s->rankedSlotInRoom(node_, key.rank) = Value{0, at, static_cast<std::uint32_t>(value.size()), Kind::Text};
}

void MapRef::set(MapKey key, std::int64_t value) {
  OutMap::Storage* s = owner_->s_;
  const Value v{value, 0, 0, Kind::Int};
  if (s == nullptr || key.rank == kNoRank || s->values.full()) [[unlikely]] {
    setSlow(key, v.number, v.kind == Kind::Bool);
    return;
  }
  s->rankedSlotInRoom(node_, key.rank) = v;
}

void MapRef::set(MapKey key, bool value) {
  OutMap::Storage* s = owner_->s_;
  const Value v{value ? 1 : 0, 0, 0, Kind::Bool};
  if (s == nullptr || key.rank == kNoRank || s->values.full()) [[unlikely]] {
    setSlow(key, v.number, v.kind == Kind::Bool);
    return;
  }
  s->rankedSlotInRoom(node_, key.rank) = v;
}

template <class Items>
void MapRef::setItems(MapKey key, const Items& items) {
  OutMap::Storage& s = owner_->storage();
  // The items first, one after another, then the list that spans them.
  const std::int32_t first = s.values.size();
  std::uint32_t count = 0;
  for (const auto& i : items) {
    const std::string_view item(i);
    const std::uint32_t at = s.texts.addText(item);
    s.values[s.values.push()] = Value{0, at, static_cast<std::uint32_t>(item.size()), Kind::Item};
    ++count;
  }
  s.slot(node_, key) = Value{first, 0, count, Kind::List};
}

void MapRef::set(MapKey key, const std::vector<std::string>& list) { setItems(key, list); }

void MapRef::set(MapKey key, std::span<const std::string_view> list) { setItems(key, list); }

void MapRef::set(MapKey key, OutMap map) {
  OutMap::Storage& s = owner_->storage();
  if (map.s_ == nullptr) {
    const std::int32_t node = s.addNode();
    s.slot(node_, key) = Value{node, 0, 0, Kind::Map};
    return;
  }
  const OutMap::Storage& o = *map.s_;
  const std::int32_t valueBase = s.values.size();
  const std::int32_t nodeBase = s.nodes.size();
  const auto extraBase = static_cast<std::int32_t>(s.extras.size());
  const auto treeBase = static_cast<std::int64_t>(s.trees.size());
  const std::uint32_t textBase = s.texts.size();
  if (o.texts.size() > 0) s.texts.add(o.texts.view(0, o.texts.size()));
  s.values.reserve(static_cast<std::uint32_t>(valueBase + o.values.size() + 1));
  for (std::int32_t i = 0; i < o.values.size(); ++i) {
    Value v = o.values[i];
    switch (v.kind) {
      case Kind::Text:
      case Kind::Item: v.textAt += textBase; break;
      case Kind::List: v.number += valueBase; break;
      case Kind::Map: v.number += nodeBase; break;
      case Kind::Json:
        v.textAt += textBase;
        v.number += treeBase;
        break;
      default: break;
    }
    s.values[s.values.push()] = v;
  }
  for (std::int32_t i = 0; i < o.nodes.size(); ++i) {
    MapNode n = o.nodes[i];
    for (std::uint64_t bits = n.present; bits != 0; bits &= bits - 1) n.slot[std::countr_zero(bits)] += valueBase;
    if (n.extra != kNone) n.extra += extraBase;
    s.nodes[s.nodes.push()] = n;
  }
  for (Extra x : o.extras) {
    x.keyAt += textBase;
    x.value += valueBase;
    if (x.next != kNone) x.next += extraBase;
    s.extras.push_back(x);
  }
  for (const auto& t : o.trees) s.trees.push_back(t);
  s.plain &= o.plain;
  s.slot(node_, key) = Value{nodeBase, 0, 0, Kind::Map};
}

void MapRef::setJson(MapKey key, const common::json& value) {
  OutMap::Storage& s = owner_->storage();
  const std::string text = common::canonicalJson(value);
  const std::uint32_t at = s.texts.add(text);
  const auto tree = static_cast<std::int64_t>(s.trees.size());
  s.trees.push_back(std::make_shared<const common::json>(value));
  s.plain = false;
  s.slot(node_, key) = Value{tree, at, static_cast<std::uint32_t>(text.size()), Kind::Json};
}

void MapRef::setOwnedKey(std::string key, std::string_view value) {
  // A key of the readers' own list takes its rank: one member per key.
  set(MapKey(std::string_view(key)), value);
}

MapRef MapRef::map(MapKey key) {
  if (OutMap::Storage* s = owner_->s_; s != nullptr && key.rank != kNoRank && !s->values.full() && !s->nodes.full()) {
    // The common road, without a call.
    if (const Value* v = s->find(node_, key); v != nullptr && v->kind == Kind::Map) {
      return MapRef(owner_, static_cast<std::int32_t>(v->number));
    }
    const std::int32_t node = s->nodes.pushInRoom();
    s->nodes[node].present = 0;
    s->nodes[node].extra = kNone;
    s->rankedSlotInRoom(node_, key.rank) = Value{node, 0, 0, Kind::Map};
    return MapRef(owner_, node);
  }
  return MapRef(owner_, mapSlow(key));
}

[[gnu::noinline]] std::int32_t MapRef::mapSlow(MapKey key) {
  OutMap::Storage& s = owner_->storage();
  if (const Value* v = s.find(node_, key); v != nullptr && v->kind == Kind::Map) {
    return static_cast<std::int32_t>(v->number);
  }
  const std::int32_t made = s.addNode();
  s.slot(node_, key) = Value{made, 0, 0, Kind::Map};
  return made;
}

// The lookups keep keys without rank (and maps without storage) on an
// out-of-line road that gives the whole answer, so theirs ends in a jump.

[[gnu::noinline]] bool MapRef::containsSlow(MapKey key) const {
  return OutMap::Storage::findIn(owner_->s_, node_, key) != nullptr;
}

bool MapRef::contains(MapKey key) const {
  const OutMap::Storage* s = owner_->s_;
  if (s == nullptr || key.rank == kNoRank) [[unlikely]]
    return containsSlow(key);
  return (s->nodes[node_].present >> key.rank & 1) != 0;
}

void MapRef::erase(MapKey key) {
  if (owner_->s_ != nullptr) owner_->s_->erase(node_, key);
}

[[gnu::noinline]] std::optional<std::string_view> MapRef::textSlow(MapKey key) const {
  const Value* v = OutMap::Storage::findIn(owner_->s_, node_, key);
  if (v == nullptr || v->kind != Kind::Text) return std::nullopt;
  return owner_->s_->texts.view(v->textAt, v->textSize);
}

std::optional<std::string_view> MapRef::text(MapKey key) const {
  const OutMap::Storage* s = owner_->s_;
  if (s == nullptr || key.rank == kNoRank) [[unlikely]]
    return textSlow(key);
  const Value* v = s->find(node_, key);
  if (v == nullptr || v->kind != Kind::Text) return std::nullopt;
  return s->texts.view(v->textAt, v->textSize);
}

[[gnu::noinline]] std::optional<MapRef> MapRef::mapAtSlow(MapKey key) const {
  const Value* v = OutMap::Storage::findIn(owner_->s_, node_, key);
  if (v == nullptr || v->kind != Kind::Map) return std::nullopt;
  return MapRef(owner_, static_cast<std::int32_t>(v->number));
}

std::optional<MapRef> MapRef::mapAt(MapKey key) const {
  const OutMap::Storage* s = owner_->s_;
  if (s == nullptr || key.rank == kNoRank) [[unlikely]]
    return mapAtSlow(key);
  const Value* v = s->find(node_, key);
  if (v == nullptr || v->kind != Kind::Map) return std::nullopt;
  return MapRef(owner_, static_cast<std::int32_t>(v->number));
}

std::int64_t MapRef::integer(MapKey key, std::int64_t fallback) const {
  const OutMap::Storage* s = owner_->s_;
  const Value* v = s != nullptr ? s->find(node_, key) : nullptr;
  return v != nullptr && v->kind == Kind::Int ? v->number : fallback;
}

}  // namespace corvane::link

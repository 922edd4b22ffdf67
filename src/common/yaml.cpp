#include "common/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/base64.h"
#include "common/text.h"

namespace corvane::common::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string shortTagOf(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

// Backquoted value for messages, cut like go-yaml does so that long values
// (possibly private) are not repeated whole.
std::string shownValue(std::string_view v) {
  if (v.size() > 10) {
    std::size_t cut = 7;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    return " `" + std::string(v.substr(0, cut)) + "...`";
  }
  return " `" + std::string(v) + "`";
}

std::string lineMessage(int line, std::string_view msg) {
  return "yaml: line " + std::to_string(line) + ": " + std::string(msg);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

struct Resolved {
  Kind kind = Kind::String;
  bool boolean = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool big = false;
  double f = 0;
};

// go-yaml v3's resolution of a plain scalar.
Resolved resolvePlain(std::string_view in) {
  Resolved r;
  // Most plain scalars are names and addresses: no table entry or number
  // begins with anything but these characters.
  if (!in.empty() && std::string_view("0123456789+-.~nNtTfF").find(in[0]) == std::string_view::npos) return r;
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    r.kind = Kind::Null;
    return r;
  }
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" || in == "FALSE") {
    r.kind = Kind::Bool;
    r.boolean = in[0] == 't' || in[0] == 'T';
    return r;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    r.kind = Kind::Float;
    r.f = std::nan("");
    return r;
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"}) {
    if (in == inf) {
      r.kind = Kind::Float;
      r.f = in[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      return r;
    }
  }
  const char c = in[0];
  if (c == '.') {
    double f = 0;
    if (parseFloat(in, f) && !std::isinf(f) && !std::isnan(f)) {
      r.kind = Kind::Float;
      r.f = f;
    }
    return r;
  }
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return r;

  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain.push_back(ch);
  }
  if (const IntParse p = parseInt(plain, 0, 64); p.ok()) {
    r.kind = Kind::Int;
    r.i = p.value;
    r.u = static_cast<std::uint64_t>(p.value);
    return r;
  }
  if (const UintParse p = parseUint(plain, 0, 64); p.ok()) {
    r.kind = Kind::Int;
    r.big = true;
    r.u = p.value;
    r.i = INT64_MAX;
    return r;
  }
  if (yamlStyleFloat(plain)) {
    double f = 0;
    if (parseFloat(plain, f) && !std::isinf(f)) {
      r.kind = Kind::Float;
      r.f = f;
    }
  }
  return r;
}

}  // namespace

const Node* Node::find(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  for (const Entry& e : entries()) {
    if (e.key->isScalar() && e.key->keyText() == key) return e.value;
  }
  return nullptr;
}

std::string_view Node::shortTag() const {
  switch (kind_) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::String: return "!!str";
    case Kind::Sequence: return "!!seq";
    case Kind::Mapping: return "!!map";
  }
  return "!!str";
}

static_assert(sizeof(Node) <= 32, "a node of the tree stays small");

// Turns libyaml's events into nodes held by one arena.
class Composer {
 public:
  // An open collection. Its children gather at the end of the composer's
  // shared lists (pendingItems_, pendingEntries_) from start on, and move
  // into the arena when it ends.
  struct Frame {
    Node* node = nullptr;
    const Node* pendingKey = nullptr;
    bool hasKey = false;
    std::size_t start = 0;
    // Positions among the node's entries whose key is a merge key "<<".
    std::vector<std::size_t> merges;
  };

  class Failure {
   public:
    explicit Failure(std::string m) : message(std::move(m)) {}
    std::string message;
  };

  // Nodes in fixed blocks, texts and child lists in blocks of bytes:
  // addresses never move, and one allocation serves many nodes.
  struct Arena {
    static constexpr std::size_t kBlock = 256;
    static constexpr std::size_t kByteBlock = 64 * 1024;
    std::vector<std::unique_ptr<Node[]>> blocks;
    std::size_t used = kBlock;
    std::vector<std::unique_ptr<std::byte[]>> byteBlocks;
    std::byte* free = nullptr;
    std::size_t left = 0;

    Node& next() {
      if (used == kBlock) {
        blocks.push_back(std::make_unique<Node[]>(kBlock));
        used = 0;
      }
      return blocks.back()[used++];
    }

    // n bytes at a multiple of align (a power of two up to 16).
    void* bytes(std::size_t n, std::size_t align) {
      const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(free) % align) % align;
      if (n > kByteBlock / 4) {
        // A large piece gets a block of its own; the current one stays open.
        byteBlocks.push_back(std::make_unique_for_overwrite<std::byte[]>(n));
        return byteBlocks.back().get();
      }
      if (n + pad > left) {
        byteBlocks.push_back(std::make_unique_for_overwrite<std::byte[]>(kByteBlock));
        free = byteBlocks.back().get();
        left = kByteBlock;
      } else {
        free += pad;
        left -= pad;
      }
      void* p = free;
      free += n;
      left -= n;
      return p;
    }

    const char* text(std::string_view s) {
      if (s.empty()) return "";
      auto* p = static_cast<char*>(bytes(s.size(), 1));
      std::memcpy(p, s.data(), s.size());
      return p;
    }

    template <class T>
    const T* copy(const T* from, std::size_t n) {
      if (n == 0) return nullptr;
      auto* p = static_cast<T*>(bytes(n * sizeof(T), alignof(T)));
      std::memcpy(static_cast<void*>(p), from, n * sizeof(T));
      return p;
    }
  };

  Composer(const Limits& limits, Arena& arena) : limits_(limits), arena_(arena) {}

  // Returns the root, or throws Failure.
  const Node* run(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    struct ParserGuard {
      yaml_parser_t* p;
      ~ParserGuard() { yaml_parser_delete(p); }
    } guard{&parser};
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

    const Node* root = nullptr;
    bool inDocument = false;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) throw Failure(parserError(parser));
      struct EventGuard {
        yaml_event_t* e;
        ~EventGuard() { yaml_event_delete(e); }
      } eguard{&event};
      const int line = static_cast<int>(event.start_mark.line) + 1;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_NO_EVENT: break;
        case YAML_STREAM_END_EVENT: return root ? root : newNull();
        case YAML_DOCUMENT_START_EVENT: inDocument = true; break;
        case YAML_DOCUMENT_END_EVENT:
          // Only the first document counts; the rest is not even read.
          if (inDocument) return root ? root : newNull();
          break;
        case YAML_ALIAS_EVENT: alias(reinterpret_cast<const char*>(event.data.alias.anchor), line); break;
        case YAML_SCALAR_EVENT: scalar(event, line); break;
        case YAML_SEQUENCE_START_EVENT: start(Kind::Sequence, event.data.sequence_start.anchor, line); break;
        case YAML_MAPPING_START_EVENT: start(Kind::Mapping, event.data.mapping_start.anchor, line); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: end(); break;
      }
      if (stack_.empty() && completed_) {
        root = completed_;
        completed_ = nullptr;
      }
    }
  }

 private:
  static std::string parserError(const yaml_parser_t& p) {
    std::string problem = p.problem ? p.problem : "unknown error";
    if (p.error == YAML_MEMORY_ERROR) return "yaml: out of memory";
    int line = static_cast<int>(p.problem_mark.line) + 1;
    if (p.error == YAML_READER_ERROR) return "yaml: " + problem;
    return lineMessage(line, problem);
  }

  Node* newNode(Kind kind, int line) {
    Node& n = arena_.next();
    n.kind_ = kind;
    n.line_ = line;
    ++written_;
    return &n;
  }
  const Node* newNull() {
    Node* n = newNode(Kind::Null, 1);
    n->complete_ = true;
    return n;
  }

  int depth() const { return static_cast<int>(stack_.size()); }

  void checkDepth(int deepest) const {
    if (deepest > limits_.maxDepth) {
      throw Failure("yaml: exceeded max depth of " + std::to_string(limits_.maxDepth));
    }
  }

  void checkSize(const Node& n) const {
    if (n.expandedSize() > written_ + limits_.maxAliasNodes)
      throw Failure("yaml: document contains excessive aliasing");
  }

  void registerAnchor(const unsigned char* anchor, const Node* node) {
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = node;
  }

  void alias(const char* anchor, int line) {
    const std::string name = anchor ? anchor : "";
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw Failure(lineMessage(line, "unknown anchor '" + name + "' referenced"));
    const Node* target = it->second;
    if (!target->complete_) throw Failure("yaml: anchor '" + name + "' value contains itself");
    checkDepth(depth() + target->height_);
    add(target);
  }

  void scalar(const yaml_event_t& event, int line) {
    checkDepth(depth() + 1);
    const auto& s = event.data.scalar;
    // The event's own buffer: the text is copied once, into the arena.
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    std::string decoded;
    const std::string tag = s.tag ? shortTagOf(reinterpret_cast<const char*>(s.tag)) : std::string();
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;

    Node* n = newNode(Kind::String, line);
    Resolved r;
    bool merge = false;
    if (tag.empty()) {
      if (plain) {
        if (value == "<<") {
          merge = true;
        } else {
          r = resolvePlain(value);
        }
      }
    } else if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") {
      r = resolvePlain(value);
      if (tag == "!!float" && r.kind == Kind::Int) {
        r.kind = Kind::Float;
        r.f = r.big ? static_cast<double>(r.u) : static_cast<double>(r.i);
      }
      if (shortTagFor(r.kind) != tag) {
        throw Failure(lineMessage(
            line, "cannot decode " + std::string(shortTagFor(r.kind)) + shownValue(value) + " as a " + tag));
      }
    } else if (tag == "!!binary") {
      std::string compact;
      for (char ch : value) {
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') compact.push_back(ch);
      }
      auto bytes = base64::decode(compact);
      if (!bytes) throw Failure(lineMessage(line, "!!binary value contains invalid base64 data"));
      decoded = std::move(*bytes);
      value = decoded;
    } else if (tag == "!!merge" && plain && value == "<<") {
      merge = true;
    }
    // Any other tag (!!str, !, !!timestamp, local tags) leaves the text.

    n->kind_ = r.kind;
    n->bool_ = r.boolean;
    n->big_ = r.big;
    if (r.kind == Kind::Float) {
      n->number_.f = r.f;
    } else {
      n->number_.u = r.u;
    }
    n->text_ = arena_.text(value);
    n->count_ = static_cast<std::uint32_t>(value.size());
    n->complete_ = true;
    n->merge_ = merge;
    registerAnchor(s.anchor, n);
    add(n);
  }

  static std::string_view shortTagFor(Kind k) {
    switch (k) {
      case Kind::Null: return "!!null";
      case Kind::Bool: return "!!bool";
      case Kind::Int: return "!!int";
      case Kind::Float: return "!!float";
      default: return "!!str";
    }
  }

  void start(Kind kind, const unsigned char* anchor, int line) {
    checkDepth(depth() + 1);
    Node* n = newNode(kind, line);
    registerAnchor(anchor, n);
    Frame f;
    f.node = n;
    f.start = kind == Kind::Sequence ? pendingItems_.size() : pendingEntries_.size();
    stack_.push_back(std::move(f));
  }

  void end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Node* n = f.node;
    std::size_t size = 1;
    int height = 0;
    if (n->kind_ == Kind::Sequence) {
      const std::span<const Node* const> items(pendingItems_.data() + f.start, pendingItems_.size() - f.start);
      for (const Node* c : items) {
        size += c->expandedSize();
        height = std::max(height, c->height_);
      }
      n->items_ = arena_.copy(items.data(), items.size());
      n->count_ = static_cast<std::uint32_t>(items.size());
      pendingItems_.resize(f.start);
    } else {
      std::span<const Entry> entries(pendingEntries_.data() + f.start, pendingEntries_.size() - f.start);
      std::vector<Entry> finished;
      if (finishMapping(entries, f.merges, finished)) entries = finished;
      for (const Entry& e : entries) {
        size += e.key->expandedSize() + e.value->expandedSize();
        height = std::max({height, e.key->height_, e.value->height_});
      }
      n->entries_ = arena_.copy(entries.data(), entries.size());
      n->count_ = static_cast<std::uint32_t>(entries.size());
      pendingEntries_.resize(f.start);
    }
    n->number_.size = size;
    n->height_ = height + 1;
    checkSize(*n);
    n->complete_ = true;
    add(n);
  }

  void add(const Node* child) {
    if (stack_.empty()) {
      completed_ = child;
      return;
    }
    Frame& f = stack_.back();
    Node* n = f.node;
    if (n->kind_ == Kind::Sequence) {
      pendingItems_.push_back(child);
      return;
    }
    if (!f.hasKey) {
      f.pendingKey = child;
      f.hasKey = true;
      return;
    }
    if (f.pendingKey->merge_) f.merges.push_back(pendingEntries_.size() - f.start);
    pendingEntries_.push_back(Entry{f.pendingKey, child});
    f.hasKey = false;
    f.pendingKey = nullptr;
  }

  // Last duplicate wins (at its own place); then the merge source adds the
  // keys not yet present, at the place of its "<<". Of several "<<" keys in
  // one mapping only the last one merges (go-yaml reads no other), so an
  // earlier one is dropped unread.
  // True when the entries change: out holds them then.
  bool finishMapping(std::span<const Entry> entries, const std::vector<std::size_t>& merges, std::vector<Entry>& out) {
    const std::size_t count = entries.size();
    if (merges.empty() && count <= kSmallMapping && !hasDuplicateSmall(entries)) return false;
    std::vector<bool> isMerge(count, false);
    for (std::size_t m : merges) isMerge[m] = true;

    // Last position of each scalar key.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (isMerge[i] || !entries[i].key->isScalar()) continue;
      last[entries[i].key->keyText()] = i;
    }
    const bool dupes = last.size() * 1 + merges.size() + countComplex(entries) < count;
    if (!dupes && merges.empty()) return false;

    std::unordered_set<std::string_view> present;
    present.reserve(last.size());
    for (const auto& [k, i] : last) present.insert(k);

    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& e = entries[i];
      if (isMerge[i]) {
        if (i == merges.back()) mergeFrom(*e.value, present, out);
        continue;
      }
      if (e.key->isScalar() && last[e.key->keyText()] != i) continue;
      out.push_back(e);
    }
    return true;
  }

  static constexpr std::size_t kSmallMapping = 24;

  static bool hasDuplicateSmall(std::span<const Entry> entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].key->isScalar()) continue;
      const std::string_view k = entries[i].key->keyText();
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        if (entries[j].key->isScalar() && entries[j].key->keyText() == k) return true;
      }
    }
    return false;
  }

  static std::size_t countComplex(std::span<const Entry> entries) {
    std::size_t c = 0;
    for (const Entry& e : entries) c += e.key->isScalar() ? 0 : 1;
    return c;
  }

  void mergeFrom(const Node& source, std::unordered_set<std::string_view>& present, std::vector<Entry>& out) {
    auto take = [&](const Node& m) {
      for (const Entry& e : m.entries()) {
        if (!e.key->isScalar()) {
          out.push_back(e);
          continue;
        }
        if (present.insert(e.key->keyText()).second) out.push_back(e);
      }
    };
    if (source.kind_ == Kind::Mapping) {
      take(source);
      return;
    }
    if (source.kind_ == Kind::Sequence) {
      for (const Node* item : source.items()) {
        if (item->kind_ != Kind::Mapping) throw mergeError(source);
      }
      for (const Node* item : source.items()) take(*item);
      return;
    }
    throw mergeError(source);
  }

  static Failure mergeError(const Node& at) {
    return Failure(lineMessage(at.line_, "map merge requires map or sequence of maps as the value"));
  }

  const Limits& limits_;
  Arena& arena_;
  std::vector<Frame> stack_;
  std::vector<const Node*> pendingItems_;
  std::vector<Entry> pendingEntries_;
  std::unordered_map<std::string, const Node*> anchors_;
  const Node* completed_ = nullptr;
  std::size_t written_ = 0;
};

Result<NodePtr> parse(std::string_view text, const Limits& limits) noexcept {
  try {
    // Node texts and child counts are 32-bit.
    const std::size_t maxBytes = std::min<std::size_t>(limits.maxBytes, UINT32_MAX);
    if (text.size() > maxBytes) return fail("yaml: document is larger than " + std::to_string(maxBytes) + " bytes");
    auto arena = std::make_shared<Composer::Arena>();
    Composer composer(limits, *arena);
    const Node* root = composer.run(text);
    return NodePtr(arena, root);
  } catch (const Composer::Failure& f) {
    return fail(f.message);
  } catch (const std::bad_alloc&) {
    return fail("yaml: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

// ---- Text and JSON forms -------------------------------------------------

namespace {

void appendGoText(const Node& n, std::string& out) {
  switch (n.kind()) {
    case Kind::Null: out += "<nil>"; return;
    case Kind::Bool: out += n.boolValue() ? "true" : "false"; return;
    case Kind::Int:
    case Kind::Float:
    case Kind::String: out += n.text(); return;
    case Kind::Sequence: {
      out.push_back('[');
      bool first = true;
      for (const Node* c : n.items()) {
        if (!first) out.push_back(' ');
        first = false;
        appendGoText(*c, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Mapping: {
      std::map<std::string, const Node*> sorted;
      for (const Entry& e : n.entries()) {
        std::string k;
        appendGoText(*e.key, k);
        sorted.insert_or_assign(std::move(k), e.value);
      }
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        appendGoText(*v, out);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string goText(const Node& node) {
  std::string out;
  appendGoText(node, out);
  return out;
}

json toJson(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolValue();
    case Kind::Int:
      if (node.isBigUnsigned()) return node.uintValue();
      return node.intValue();
    case Kind::Float: return node.floatValue();
    case Kind::String: return std::string(node.text());
    case Kind::Sequence: {
      json a = json::array();
      for (const Node* c : node.items()) a.push_back(toJson(*c));
      return a;
    }
    case Kind::Mapping: {
      json o = json::object();
      for (const Entry& e : node.entries()) {
        if (!e.key->isScalar()) continue;
        o[std::string(e.key->keyText())] = toJson(*e.value);
      }
      return o;
    }
  }
  return nullptr;
}

// ---- Records --------------------------------------------------------------

std::string unmarshalError(const Node& node, std::string_view into) {
  std::string value;
  if (node.isScalar()) value = shownValue(node.text());
  return lineMessage(node.line(),
                     "cannot unmarshal " + std::string(node.shortTag()) + value + " into " + std::string(into));
}

Status expectRecord(const Node& root) {
  if (root.isNull() || root.isMapping()) return ok();
  return fail(unmarshalError(root, "a mapping"));
}

Result<const Node*> sequenceAt(const Node& mapping, std::string_view key) {
  const Node* v = mapping.find(key);
  if (!v || v->isNull()) return nullptr;
  if (!v->isSequence()) return fail(unmarshalError(*v, "a list"));
  return v;
}

Result<const Node*> mappingAt(const Node& mapping, std::string_view key) {
  const Node* v = mapping.find(key);
  if (!v || v->isNull()) return nullptr;
  if (!v->isMapping()) return fail(unmarshalError(*v, "a mapping"));
  return v;
}

Result<std::string> textAt(const Node& mapping, std::string_view key) {
  const Node* v = mapping.find(key);
  if (!v || v->isNull()) return std::string();
  if (!v->isScalar()) return fail(unmarshalError(*v, "a text"));
  return std::string(v->text());
}

Result<std::vector<std::string>> textsAt(const Node& mapping, std::string_view key) {
  auto seq = sequenceAt(mapping, key);
  if (!seq) return fail(seq.error());
  std::vector<std::string> out;
  if (!*seq) return out;
  out.reserve((*seq)->items().size());
  for (const Node* item : (*seq)->items()) {
    if (!item->isScalar()) return fail(unmarshalError(*item, "a text"));
    out.push_back(item->isNull() ? std::string() : std::string(item->text()));
  }
  return out;
}

}  // namespace corvane::common::yaml

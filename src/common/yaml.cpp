/*
 * Reads one YAML document into a tree of small nodes and turns such trees into Go-style text, JSON
 * or typed fields. parse checks the size, then a Composer pulls libyaml events one by one;
 * scalars, aliases and ended collections all go through add, which gathers them in pending_ until
 * the enclosing collection ends and its children move into the arena. A scalar keeps its kind and
 * text, so resolvePlain runs once to choose the kind and again when a number is asked for. Nodes
 * point into the arena, so the tree can be used only while the arena lives.
 */
#include "common/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/base64.h"
#include "common/text.h"

namespace corvane::common::yaml {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// "tag:yaml.org,2002:int" becomes "!!int", while a local tag such as "!mine" comes back unchanged,
// so scalar() compares short forms only.
std::string shortTagOf(std::string_view tag) {
  if (tag.starts_with(kTagPrefix)) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

// Backquoted value for messages, cut like go-yaml does so that long values
// (possibly private) are not repeated whole.
std::string shownValue(std::string_view v) {
  // Up to 10 bytes are shown whole. The 11 bytes "abcdefghijk" become "abcdefg..."; if the cut
  // fell inside a character, it moves back to that character's first byte and drops it whole.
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
  // Moves i past a run of digits and returns its length, so 0 means that a required digit is
  // missing: "1." and ".5" pass, "." and "1e" do not.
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

// The default kind is String, so returning an untouched Resolved means "leave it as text". An Int
// fills both i and u; big marks a value that fits only in u.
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
  // Empty text skips the filter above and must end here, because the code below reads in[0].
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
  // Text with a leading dot goes to parseFloat with its underscores in place, unlike the numbers
  // below, and stays a string when that fails or gives no finite value.
  if (c == '.') {
    double f = 0;
    if (parseFloat(in, f) && !std::isinf(f) && !std::isnan(f)) {
      r.kind = Kind::Float;
      r.f = f;
    }
    return r;
  }
  // Words that merely share a first letter with a table entry, such as "nobody" or "Truth", passed
  // the filter above and end here as strings.
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return r;

  // Underscores are dropped before the number is read, so "1_000" is the integer 1000; the node
  // still keeps the text as written.
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain.push_back(ch);
  }
  // The signed reading comes first, so 9223372036854775807 is an ordinary Int and only larger
  // values, from 9223372036854775808 on, reach the unsigned reading and become big.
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
    // Pinned to the largest signed value, which is what intValue then returns for a big number.
    r.i = INT64_MAX;
    return r;
  }
  // The shape is checked before parseFloat sees the text: "2024-01-02" stops at its first "-" and
  // stays a string. So does "1e999", which has the right shape but no finite value.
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

namespace {

// Ahead of a collection's children in the arena: what aliases need to know
// of it while the document is read, kept so that neither has to be walked.
struct Summary {
  std::uint64_t size = 1;  // nodes with aliases expanded
  // A scalar and an empty collection have height 1, and [[1]] has height 3.
  std::uint32_t height = 1;
  // Names the last four bytes, so the struct is 8 + 4 + 4 bytes without hidden padding when it is
  // copied bytewise.
  std::uint32_t unused = 0;
};
// The first child starts right behind the summary, so the summary's size must keep it aligned.
static_assert(sizeof(Summary) % alignof(Node) == 0);

// The pointer must come from Arena::children, which writes a summary even for an empty collection.
// The placeholder node of a collection that is still open has none yet, so its size and height
// must not be asked for.
const Summary& summaryOf(const Node* firstChild) { return reinterpret_cast<const Summary*>(firstChild)[-1]; }

}  // namespace

bool Node::boolValue() const {
  if (kind() != Kind::Bool) return false;
  const std::string_view t = text();
  // Only the spellings of true and false get the kind Bool, so the first letter decides.
  return !t.empty() && (t[0] == 't' || t[0] == 'T');
}

// Parses the text again. A big value gives INT64_MAX here, so callers that need it exactly check
// isBigUnsigned first and use uintValue.
std::int64_t Node::intValue() const {
  if (kind() != Kind::Int) return 0;
  return resolvePlain(text()).i;
}

bool Node::isBigUnsigned() const { return kind() == Kind::Int && resolvePlain(text()).big; }

std::uint64_t Node::uintValue() const {
  if (kind() != Kind::Int) return 0;
  // A negative integer comes back as its 64-bit pattern: -1 gives 18446744073709551615.
  return resolvePlain(text()).u;
}

double Node::floatValue() const {
  if (kind() != Kind::Float) return 0;
  // A "!!float" tag also makes an integer's text a float.
  const Resolved r = resolvePlain(text());
  if (r.kind == Kind::Int) return r.big ? static_cast<double>(r.u) : static_cast<double>(r.i);
  return r.f;
}

std::size_t Node::expandedSize() const { return isScalar() ? 1 : summaryOf(children_).size; }

int Node::height() const { return isScalar() ? 1 : static_cast<int>(summaryOf(children_).height); }

const Node* Node::find(std::string_view key) const {
  if (!isMapping()) return nullptr;
  // Keys compare by keyText, as in finishMapping, which has already dropped repeated scalar keys,
  // so the first match is the only one. Keys that are collections cannot be found this way.
  for (const Entry e : entries()) {
    if (e.key->isScalar() && e.key->keyText() == key) return e.value;
  }
  return nullptr;
}

// Derived from the kind, not from the tag in the document: a "!!binary" value is reported as
// "!!str".
std::string_view Node::shortTag() const {
  switch (kind()) {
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

static_assert(sizeof(Node) == 16, "a node of the tree stays small");

// Turns libyaml's events into nodes held by one arena.
class Composer {
 public:
  // Lines are kept in 27 bits; a document has no more lines than bytes.
  static constexpr std::size_t kMaxBytes = (std::size_t{1} << 27) - 2;

  // An open collection. Its children gather at the end of the composer's
  // shared list (pending_; a mapping's as key and value pairs) from start
  // on, and move into the arena when it ends.
  struct Frame {
    Kind kind = Kind::Sequence;
    int line = 0;
    std::size_t start = 0;
    // True between a key and its value; add() flips it to tell the two apart.
    bool hasKey = false;
    bool keyIsMerge = false;
    // The anchored collection's own node and its anchor, or none.
    Node* anchored = nullptr;
    // An index into anchorList_ rather than a name, so it still leads to this collection's entry
    // if an inner node takes the same anchor name.
    std::size_t anchor = SIZE_MAX;
    // Positions among the node's entries whose key is a merge key "<<".
    std::vector<std::size_t> merges;
  };

  // Thrown for errors in the document and turned into a failed Result by parse. It does not derive
  // from std::exception and so needs its own catch.
  class Failure {
   public:
    explicit Failure(std::string m) : message(std::move(m)) {}
    std::string message;
  };

  // Texts, child lists and anchored nodes in blocks of bytes: addresses
  // never move, and one allocation serves many nodes.
  struct Arena {
    static constexpr std::size_t kByteBlock = 64 * 1024;
    std::vector<std::unique_ptr<std::byte[]>> byteBlocks;
    std::byte* free = nullptr;
    std::size_t left = 0;

    // n bytes at a multiple of align (a power of two up to 16).
    void* bytes(std::size_t n, std::size_t align) {
      // With free at an address that leaves 5 modulo 8 and align 8, pad is 3. The outer modulo
      // turns a full step of 8 into 0 when the address is already aligned.
      const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(free) % align) % align;
      if (n > kByteBlock / 4) {
        // A large piece gets a block of its own; the current one stays open.
        byteBlocks.push_back(std::make_unique_for_overwrite<std::byte[]>(n));
        return byteBlocks.back().get();
      }
      // The tail of the old block is given up here. Pieces on this path are at most 16 KiB, so
      // that costs about a quarter of a block at worst.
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

    // No terminating zero is written; the length is kept in the node's count_.
    const char* text(std::string_view s) {
      auto* p = static_cast<char*>(bytes(s.size(), 1));
      std::memcpy(p, s.data(), s.size());
      return p;
    }

    Node* node(const Node& from) { return new (bytes(sizeof(Node), alignof(Node))) Node(from); }

    // The children after their summary.
    const Node* children(std::span<const Node> nodes, const Summary& summary) {
      auto* p = static_cast<std::byte*>(bytes(sizeof(Summary) + nodes.size() * sizeof(Node), alignof(Summary)));
      std::memcpy(p, &summary, sizeof(Summary));
      // Nodes are copied as bytes and never destroyed one by one, so Node must stay trivially
      // copyable and own nothing.
      if (!nodes.empty()) std::memcpy(p + sizeof(Summary), nodes.data(), nodes.size() * sizeof(Node));
      return reinterpret_cast<const Node*>(p + sizeof(Summary));
    }
  };

  Composer(const Limits& limits, Arena& arena) : limits_(limits), arena_(arena) {}

  // Returns the root, or throws Failure.
  const Node* run(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    // Failure can leave run from many places below; the guard frees the parser on each of those
    // ways out.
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
        // The event's buffers are gone after each round of the loop, so whatever is kept of them
        // has to be copied before then.
        yaml_event_t* e;
        ~EventGuard() { yaml_event_delete(e); }
      } eguard{&event};
      // libyaml counts lines from 0, messages and nodes from 1.
      const int line = static_cast<int>(event.start_mark.line) + 1;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_NO_EVENT: break;
        // A stream without a document gives a null node, so the caller gets a root in every
        // successful case.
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
      // add() sets completed_ only when no collection is open, which makes that node the root of
      // the document.
      if (stack_.empty() && completed_) {
        root = completed_;
        completed_ = nullptr;
      }
    }
  }

 private:
  struct Anchor {
    const Node* node = nullptr;
    // False while the collection is still open; alias() refuses such a target, which keeps cycles
    // out of the tree.
    bool complete = false;
  };

  static std::string parserError(const yaml_parser_t& p) {
    std::string problem = p.problem ? p.problem : "unknown error";
    if (p.error == YAML_MEMORY_ERROR) return "yaml: out of memory";
    int line = static_cast<int>(p.problem_mark.line) + 1;
    // libyaml's reader errors, such as invalid UTF-8, come with a byte offset and no line mark, so
    // no line is named.
    if (p.error == YAML_READER_ERROR) return "yaml: " + problem;
    return lineMessage(line, problem);
  }

  // Packs kind and line into one word; the caller still has to set the text or children and the
  // count.
  static Node make(Kind kind, int line) {
    Node n;
    n.bits_ = static_cast<std::uint32_t>(kind) | (static_cast<std::uint32_t>(line) << Node::kLineShift);
    return n;
  }
  // A reference is passed on as it is, so references never form chains. Any other slot must
  // already be in the arena, because pending_ moves its nodes when it grows.
  static Node refTo(const Node& slot) {
    if ((slot.bits_ & Node::kKindMask) == Node::kRef) return slot;
    Node n;
    n.bits_ = Node::kRef;
    n.target_ = &slot;
    return n;
  }
  // Looks through a reference, so an alias to an anchored "<<" also counts as a merge key.
  static bool isMergeKey(const Node& slot) { return (slot.resolved()->bits_ & Node::kMerge) != 0; }

  const Node* newNull() {
    ++written_;
    return arena_.node(make(Kind::Null, 1));
  }

  int depth() const { return static_cast<int>(stack_.size()); }

  void checkDepth(int deepest) const {
    if (deepest > limits_.maxDepth) {
      throw Failure("yaml: exceeded max depth of " + std::to_string(limits_.maxDepth));
    }
  }

  // Remembers an anchored node; an alias then refers to it.
  std::size_t registerAnchor(const unsigned char* anchor, const Node* node, bool complete) {
    // A name used again points to the new entry from here on. Old entries stay in the list, so
    // indices held by open frames remain valid and earlier aliases keep their nodes.
    anchorList_.push_back(Anchor{node, complete});
    anchors_[reinterpret_cast<const char*>(anchor)] = anchorList_.size() - 1;
    return anchorList_.size() - 1;
  }

  void alias(const char* anchor, int line) {
    const std::string name = anchor ? anchor : "";
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw Failure(lineMessage(line, "unknown anchor '" + name + "' referenced"));
    const Anchor& target = anchorList_[it->second];
    if (!target.complete) throw Failure("yaml: anchor '" + name + "' value contains itself");
    // The target counts with its full height: inside 3 open collections, a target of height 2
    // reaches depth 5. Without this, aliases could nest deeper than the recursive walks over the
    // tree are meant to go.
    checkDepth(depth() + target.node->height());
    add(refTo(*target.node));
  }

  void scalar(const yaml_event_t& event, int line) {
    checkDepth(depth() + 1);
    ++written_;
    const auto& s = event.data.scalar;
    // The event's own buffer: the text is copied once, into the arena.
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    // Owns the decoded bytes of a "!!binary" value. It is declared out here because value views it
    // until the text is stored in the node.
    std::string decoded;
    const std::string tag = s.tag ? shortTagOf(reinterpret_cast<const char*>(s.tag)) : std::string();
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;

    Kind kind = Kind::String;
    bool merge = false;
    if (tag.empty()) {
      // Only unquoted text is resolved, so "12" in quotes stays a string and a quoted "<<" is an
      // ordinary key.
      if (plain) {
        if (value == "<<") {
          merge = true;
        } else {
          kind = resolvePlain(value).kind;
        }
      }
    } else if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") {
      // An explicit tag resolves quoted text too, and the result must agree with the tag: !!int
      // "12" is an integer, while !!int abc fails. Only !!float also accepts an integer's text.
      kind = resolvePlain(value).kind;
      if (tag == "!!float" && kind == Kind::Int) kind = Kind::Float;
      if (shortTagFor(kind) != tag) {
        throw Failure(
            lineMessage(line, "cannot decode " + std::string(shortTagFor(kind)) + shownValue(value) + " as a " + tag));
      }
    } else if (tag == "!!binary") {
      // Base64 text is often folded over several lines, so white space is taken out before
      // decoding.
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
    // Numbers are read from the text again when asked for: the same text
    // gives the same value.

    Node n = make(kind, line);
    if (merge) n.bits_ |= Node::kMerge;
    n.count_ = static_cast<std::uint32_t>(value.size());
    // Short text is stored inside the node itself and needs no arena space.
    if (value.size() <= sizeof(n.inline_)) {
      n.bits_ |= Node::kInline;
      std::memcpy(n.inline_, value.data(), value.size());
    } else {
      n.text_ = arena_.text(value);
    }
    if (s.anchor) {
      // An anchored scalar needs an address that stays put for later aliases, so it goes into the
      // arena and its parent holds only a reference.
      const Node* placed = arena_.node(n);
      registerAnchor(s.anchor, placed, true);
      add(refTo(*placed));
      return;
    }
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
    ++written_;
    Frame f;
    f.kind = kind;
    f.line = line;
    // Nested collections share pending_ like a stack: the children of this one start where the
    // list ends now.
    f.start = pending_.size();
    if (anchor) {
      // Placed before the contents are known, so that the anchor has its final address; end()
      // fills it in.
      f.anchored = arena_.node(make(kind, line));
      f.anchor = registerAnchor(anchor, f.anchored, false);
    }
    stack_.push_back(std::move(f));
  }

  void end() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // This span views pending_, so nothing may be added to that list until the children have been
    // copied into the arena.
    std::span<const Node> children(pending_.data() + f.start, pending_.size() - f.start);
    std::vector<Node> finished;
    if (f.kind == Kind::Mapping && finishMapping(children, f.merges, finished)) children = finished;
    Summary summary;
    std::uint32_t height = 0;
    for (const Node& c : children) {
      const Node* r = c.resolved();
      // An alias adds the whole size of its target. For "a: &x [1, 2]" and "b: *x" the list has
      // size 3 and the mapping 1 + 1 + 3 + 1 + 3 = 9.
      summary.size += r->expandedSize();
      height = std::max(height, static_cast<std::uint32_t>(r->height()));
    }
    summary.height = height + 1;
    // In that example written_ is 6, so the alias accounts for 3 extra nodes and passes if
    // maxAliasNodes is at least 3. Checking at the end of each collection stops aliases of aliases
    // before their sizes multiply further.
    if (summary.size > written_ + limits_.maxAliasNodes) throw Failure("yaml: document contains excessive aliasing");

    Node n = make(f.kind, f.line);
    n.children_ = arena_.children(children, summary);
    n.count_ = static_cast<std::uint32_t>(f.kind == Kind::Mapping ? children.size() / 2 : children.size());
    // The children must leave the list before add() appends the finished collection as a single
    // child of its parent.
    pending_.resize(f.start);
    if (f.anchored) {
      *f.anchored = n;
      // Aliases may refer to the node only now that its children are in place.
      anchorList_[f.anchor].complete = true;
      add(refTo(*f.anchored));
      return;
    }
    add(n);
  }

  void add(const Node& child) {
    if (stack_.empty()) {
      // An anchored root is already in the arena and is taken from its reference; another root is
      // copied there.
      completed_ = (child.bits_ & Node::kKindMask) == Node::kRef ? child.target_ : arena_.node(child);
      return;
    }
    Frame& f = stack_.back();
    pending_.push_back(child);
    if (f.kind == Kind::Sequence) return;
    if (!f.hasKey) {
      f.hasKey = true;
      f.keyIsMerge = isMergeKey(child);
      return;
    }
    // The value has just been added, so the pair is complete: with 6 nodes since start, its
    // position is 6 / 2 - 1 = 2.
    if (f.keyIsMerge) f.merges.push_back((pending_.size() - f.start) / 2 - 1);
    f.hasKey = false;
  }

  // Last duplicate wins (at its own place); then the merge source adds the
  // keys not yet present, at the place of its "<<". Of several "<<" keys in
  // one mapping only the last one merges (go-yaml reads no other), so an
  // earlier one is dropped unread. pairs holds keys and values in turn.
  // True when the entries change: out holds them then.
  bool finishMapping(std::span<const Node> pairs, const std::vector<std::size_t>& merges, std::vector<Node>& out) {
    const std::size_t count = pairs.size() / 2;
    auto key = [&](std::size_t i) { return pairs[2 * i].resolved(); };
    // The common case, a small mapping without merges or repeated keys, ends here without building
    // hash tables.
    if (merges.empty() && count <= kSmallMapping && !hasDuplicateSmall(pairs)) return false;
    std::vector<bool> isMerge(count, false);
    for (std::size_t m : merges) isMerge[m] = true;

    // Last position of each scalar key.
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(count);
    std::size_t complex = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (isMerge[i]) continue;
      if (!key(i)->isScalar()) {
        ++complex;
        continue;
      }
      last[key(i)->keyText()] = i;
    }
    // Each pair is a distinct scalar key, a merge, a collection key or a repeat. For the keys a,
    // b, a, last holds 2 of 3 pairs, so there is a duplicate.
    const bool dupes = last.size() + merges.size() + complex < count;
    if (!dupes && merges.empty()) return false;

    std::unordered_set<std::string_view> present;
    present.reserve(last.size());
    // The mapping's own keys are all entered before anything is merged, so they win over merged
    // ones even when they stand after the "<<". The views point into the key nodes, which must not
    // move meanwhile.
    for (const auto& [k, i] : last) present.insert(k);

    out.reserve(pairs.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (isMerge[i]) {
        if (i == merges.back()) mergeFrom(*pairs[2 * i + 1].resolved(), present, out);
        continue;
      }
      if (key(i)->isScalar() && last[key(i)->keyText()] != i) continue;
      out.push_back(pairs[2 * i]);
      out.push_back(pairs[2 * i + 1]);
    }
    return true;
  }

  // At this size the pairwise search takes at most 24 * 23 / 2 = 276 comparisons.
  static constexpr std::size_t kSmallMapping = 24;

  static bool hasDuplicateSmall(std::span<const Node> pairs) {
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      const Node* a = pairs[i].resolved();
      if (!a->isScalar()) continue;
      const std::string_view k = a->keyText();
      for (std::size_t j = i + 2; j < pairs.size(); j += 2) {
        const Node* b = pairs[j].resolved();
        if (b->isScalar() && b->keyText() == k) return true;
      }
    }
    return false;
  }

  // The merged entries refer to the source's own nodes, which are in the
  // arena already.
  void mergeFrom(const Node& source, std::unordered_set<std::string_view>& present, std::vector<Node>& out) {
    auto take = [&](const Node& m) {
      // Reads the raw slots rather than entries(), because refTo needs the address of the slot in
      // the arena.
      const Node* slots = m.children_;
      for (std::size_t i = 0; i < m.count_; ++i) {
        const Node& k = slots[2 * i];
        const Node* key = k.resolved();
        // The insert both tests and records the key, so in a list of maps the earlier map wins.
        // Keys that are collections are not compared and are always added.
        if (key->isScalar() && !present.insert(key->keyText()).second) continue;
        out.push_back(refTo(k));
        out.push_back(refTo(slots[2 * i + 1]));
      }
    };
    if (source.isMapping()) {
      take(source);
      return;
    }
    if (source.isSequence()) {
      for (const Node* item : source.items()) {
        if (!item->isMapping()) throw mergeError(source);
      }
      for (const Node* item : source.items()) take(*item);
      return;
    }
    throw mergeError(source);
  }

  static Failure mergeError(const Node& at) {
    // The line is that of the resolved value, so for an alias it is where the anchored value
    // stands.
    return Failure(lineMessage(at.line(), "map merge requires map or sequence of maps as the value"));
  }

  const Limits& limits_;
  Arena& arena_;
  std::vector<Frame> stack_;
  std::vector<Node> pending_;
  std::unordered_map<std::string, std::size_t> anchors_;
  std::vector<Anchor> anchorList_;
  const Node* completed_ = nullptr;
  // Nodes that the document spells out, aliases not counted; end() measures the expanded size
  // against it.
  std::size_t written_ = 0;
};

// Nothing may be thrown out of here, so the exceptions of the Composer become failed results. The
// size is checked first because the line number has to fit into a node's bits.
Result<NodePtr> parse(std::string_view text, const Limits& limits) noexcept {
  try {
    const std::size_t maxBytes = std::min<std::size_t>(limits.maxBytes, Composer::kMaxBytes);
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
    // Numbers appear as written in the document: 0x10 stays "0x10" and 1.50 keeps its zero.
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
      // The map puts the entries in order of their key text: {b: [1, 2], a: ~} gives "map[a:<nil>
      // b:[1 2]]". If two keys have the same text form, the later value stays.
      std::map<std::string, const Node*> sorted;
      for (const Entry e : n.entries()) {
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

// Aliased nodes are copied out at each use, so the result can grow to the node's expandedSize, not
// just to what the document spells out.
json toJson(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolValue();
    case Kind::Int:
      // Big values must be picked out first, since intValue would give INT64_MAX for them.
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
      for (const Entry e : node.entries()) {
        // A JSON object can only have text as names, so entries whose key is a collection are left
        // out.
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
  // Null passes, so an empty document reads as a record without fields: find() returns nullptr on
  // it for every key.
  if (root.isNull() || root.isMapping()) return ok();
  return fail(unmarshalError(root, "a mapping"));
}

Result<const Node*> sequenceAt(const Node& mapping, std::string_view key) {
  const Node* v = mapping.find(key);
  // A missing key and an explicit null both succeed with a null pointer, so callers test the
  // Result first and then the pointer. Only a value of another kind is an error.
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

// Numbers and booleans are accepted and returned as written. A missing key, a null and an empty
// text all give an empty string.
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
    // A null item keeps its place as an empty text, so the result has as many elements as the
    // list.
    out.push_back(item->isNull() ? std::string() : std::string(item->text()));
  }
  return out;
}

}  // namespace corvane::common::yaml

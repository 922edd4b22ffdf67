/*
 * Feeds small documents to parse and checks the resulting tree: scalar kinds and numbers, repeated
 * and merged keys, shared nodes, limits, error texts and the record helpers. A test usually reads
 * through mustParse, asserts that the pointer is set, then looks members up with at. Both helpers
 * report a failure without ending the test, so the assertion in between is what prevents a null
 * dereference. Nodes returned by at live in the document's arena, so the root pointer, or one made
 * by share, has to stay in scope while they are used. Documents expected to fail go to parse
 * directly.
 */
#include "common/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace corvane::common::yaml {
namespace {

// Gives nullptr on a parse error, after recording the message. A fatal ASSERT can't be used here
// because it returns void, so callers do their own ASSERT_TRUE before dereferencing. The message
// is built on success too, hence the check before error() is called.
NodePtr mustParse(std::string_view text, const Limits& limits = {}) {
  auto r = parse(text, limits);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// A missing key is recorded as a failure and a default node is returned, which is Null with empty
// text. Chained lookups such as at(at(m, "x"), "y") therefore keep running without touching a null
// pointer. The node is static so that the reference outlives the call.
const Node& at(const Node& m, std::string_view key) {
  const Node* v = m.find(key);
  static const Node kMissing;
  EXPECT_NE(v, nullptr) << "missing key " << key;
  return v ? *v : kMissing;
}

// The kind decides which number is compared: i for Int, i as 0 or 1 for Bool, f for Float. For
// Null and String both are ignored.
struct ScalarCase {
  std::string source;  // the value as written after "v: "
  Kind kind;
  std::string text;
  std::int64_t i = 0;
  double f = 0;
};

// Some rows worth working out: 0123 is 1*64 + 2*8 + 3 = 83, while 08 and 0123456789 hold digits
// that octal lacks and become floats. Twenty nines exceed 64 bits and turn into the float 1e20,
// but 1e400 exceeds a double as well and stays text. Quotes or a tag override what the plain text
// would give.
TEST(YamlTest, TypesPlainScalarsLikeGoYaml) {
  const ScalarCase cases[] = {
      {"~", Kind::Null, "~"},
      {"null", Kind::Null, "null"},
      {"Null", Kind::Null, "Null"},
      {"NULL", Kind::Null, "NULL"},
      {"", Kind::Null, ""},
      {"nUll", Kind::String, "nUll"},
      {"true", Kind::Bool, "true", 1},
      {"True", Kind::Bool, "True", 1},
      {"FALSE", Kind::Bool, "FALSE", 0},
      {"yes", Kind::String, "yes"},
      {"on", Kind::String, "on"},
      {"tRue", Kind::String, "tRue"},
      {"443", Kind::Int, "443", 443},
      {"+12", Kind::Int, "+12", 12},
      {"-7", Kind::Int, "-7", -7},
      {"0x1BB", Kind::Int, "0x1BB", 443},
      {"0o17", Kind::Int, "0o17", 15},
      {"0b101", Kind::Int, "0b101", 5},
      {"0123", Kind::Int, "0123", 83},  // a leading 0 is octal, as go-yaml reads it
      {"1_000", Kind::Int, "1_000", 1000},
      {"08", Kind::Float, "08", 0, 8},
      {"0123456789", Kind::Float, "0123456789", 0, 123456789},
      {"1.5", Kind::Float, "1.5", 0, 1.5},
      {"1e3", Kind::Float, "1e3", 0, 1000},
      {"-.5", Kind::Float, "-.5", 0, -0.5},
      {".5", Kind::Float, ".5", 0, 0.5},
      {"99999999999999999999", Kind::Float, "99999999999999999999", 0, 1e20},
      {"1e400", Kind::String, "1e400"},
      {"0x", Kind::String, "0x"},
      {"-x", Kind::String, "-x"},
      {"+", Kind::String, "+"},
      {"1.2.3", Kind::String, "1.2.3"},
      {"2024-01-02", Kind::String, "2024-01-02"},
      {"_1", Kind::String, "_1"},
      {"'true'", Kind::String, "true"},
      {"\"443\"", Kind::String, "443"},
      {"!!str 443", Kind::String, "443"},
      {"!!int \"12\"", Kind::Int, "12", 12},
      {"!!float 2", Kind::Float, "2", 0, 2},
      {"! 12", Kind::String, "12"},
      {"!custom 12", Kind::String, "12"},
      {"!!binary aGVsbG8=", Kind::String, "hello"},
      {"<<", Kind::String, "<<"},
      {"a b  c", Kind::String, "a b  c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The source stands as a mapping value, so the empty row becomes "v: " with nothing after it,
    // which reads as null.
    auto root = mustParse("v: " + c.source + "\n");
    ASSERT_TRUE(root);
    const Node& v = at(*root, "v");
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.text(), c.text);
    if (c.kind == Kind::Int) {
      EXPECT_EQ(v.intValue(), c.i);
    } else if (c.kind == Kind::Bool) {
      EXPECT_EQ(v.boolValue(), c.i == 1);
    } else if (c.kind == Kind::Float) {
      EXPECT_DOUBLE_EQ(v.floatValue(), c.f);
    }
  }
}

// These values sit on the edges of the integer range. 18446744073709551615 is 2^64 - 1, still an
// Int, but intValue can only report INT64_MAX for it, so uintValue has to be used. One below
// INT64_MIN fits neither integer type and becomes a Float.
TEST(YamlTest, SpecialFloatsAndLargeIntegers) {
  auto root = mustParse(
      "a: .inf\nb: -.Inf\nc: .NaN\nd: 18446744073709551615\ne: -9223372036854775808\n"
      "f: -9223372036854775809\n");
  ASSERT_TRUE(root);
  EXPECT_TRUE(std::isinf(at(*root, "a").floatValue()));
  // isinf accepts both signs, so the sign needs its own check.
  EXPECT_GT(at(*root, "a").floatValue(), 0);
  EXPECT_LT(at(*root, "b").floatValue(), 0);
  EXPECT_TRUE(std::isnan(at(*root, "c").floatValue()));
  const Node& d = at(*root, "d");
  EXPECT_EQ(d.kind(), Kind::Int);
  EXPECT_TRUE(d.isBigUnsigned());
  EXPECT_EQ(d.uintValue(), UINT64_MAX);
  EXPECT_EQ(d.intValue(), INT64_MAX);
  EXPECT_EQ(at(*root, "e").intValue(), INT64_MIN);
  EXPECT_EQ(at(*root, "f").kind(), Kind::Float);
}

// An explicit tag is a demand, not a hint: when the text can't be read as that type, the whole
// document fails instead of falling back to text. "yes" fails as !!bool because only the true and
// false spellings count as booleans.
TEST(YamlTest, TagThatDoesNotFitTheValueFails) {
  for (std::string_view text : {"v: !!int abc\n", "v: !!bool yes\n", "v: !!null 0\n", "v: !!binary '!!'\n"}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("yaml: line 1: ")) << r.error().message();
  }
}

// Entries keep their written order once the losers are removed. The root is left with b, list, a,
// c, which puts "a" at index 2, and {x: 1, y: 2, x: 3} is left with y, then x.
TEST(YamlTest, LastDuplicateKeyWinsAtEveryDepth) {
  auto root = mustParse(
      "a: 1\n"
      "b: {x: 1, y: 2, x: 3}\n"
      "list:\n"
      "  - {k: first, k: second}\n"
      "a: 2\n"
      "'a': 3\n"
      "c: 4\n");
  ASSERT_TRUE(root);
  // The last "a" (quoted, same text) wins and stands at its own place.
  ASSERT_EQ(root->entries().size(), 4u);
  EXPECT_EQ(root->entries()[0].key->text(), "b");
  EXPECT_EQ(root->entries()[2].key->text(), "a");
  EXPECT_EQ(at(*root, "a").text(), "3");
  const Node& b = at(*root, "b");
  ASSERT_EQ(b.entries().size(), 2u);
  EXPECT_EQ(b.entries()[0].key->text(), "y");
  EXPECT_EQ(at(b, "x").intValue(), 3);
  EXPECT_EQ(at(*at(*root, "list").items()[0], "k").text(), "second");
}

// The entry counts show that overridden values and the merge key itself leave nothing behind.
// "one" has a, b and c, with its own a replacing the merged one. "list" has its own a, b and d
// from other, and c from base; its a is written before the merge, so position doesn't decide who
// wins.
TEST(YamlTest, MergeKeys) {
  auto root = mustParse(
      "base: &base {a: base-a, b: base-b, c: base-c}\n"
      "other: &other {b: other-b, d: other-d}\n"
      "one:\n"
      "  <<: *base\n"
      "  a: own-a\n"
      "list:\n"
      "  a: own-a\n"
      "  <<: [*other, *base]\n"
      "twice:\n"
      "  <<: *other\n"
      "  <<: *base\n"
      "inline:\n"
      "  <<: {x: 1}\n"
      "  y: 2\n"
      "quoted:\n"
      "  '<<': *base\n");
  ASSERT_TRUE(root);
  const Node& one = at(*root, "one");
  EXPECT_EQ(at(one, "a").text(), "own-a");  // explicit keys win
  EXPECT_EQ(at(one, "b").text(), "base-b");
  EXPECT_EQ(at(one, "c").text(), "base-c");
  EXPECT_EQ(one.entries().size(), 3u);
  EXPECT_EQ(one.find("<<"), nullptr);

  const Node& list = at(*root, "list");
  EXPECT_EQ(at(list, "a").text(), "own-a");
  EXPECT_EQ(at(list, "b").text(), "other-b");  // earlier list entries win
  EXPECT_EQ(at(list, "c").text(), "base-c");
  EXPECT_EQ(at(list, "d").text(), "other-d");
  EXPECT_EQ(list.entries().size(), 4u);

  const Node& twice = at(*root, "twice");  // only the last merge key merges
  EXPECT_EQ(at(twice, "b").text(), "base-b");
  EXPECT_EQ(at(twice, "a").text(), "base-a");
  EXPECT_EQ(twice.find("d"), nullptr);
  EXPECT_EQ(twice.entries().size(), 3u);

  const Node& inl = at(*root, "inline");
  EXPECT_EQ(at(inl, "x").intValue(), 1);
  EXPECT_EQ(at(inl, "y").intValue(), 2);

  // A quoted "<<" is an ordinary key.
  EXPECT_TRUE(at(at(*root, "quoted"), "<<").isMapping());
}

// The first merge value, 1, would be an error if it were used. The later "<<" replaces it before
// its type is checked, so the document reads and only x remains.
TEST(YamlTest, EarlierMergeKeyIsNotRead) {
  auto root = mustParse("a:\n  <<: 1\n  <<: {x: 1}\n");
  ASSERT_TRUE(root);
  const Node& a = at(*root, "a");
  EXPECT_EQ(at(a, "x").intValue(), 1);
  EXPECT_EQ(a.entries().size(), 1u);
}

// Covers a scalar, a list with a bad item after a good one, and a missing value, which is null and
// not treated as an empty mapping.
TEST(YamlTest, MergeOfNonMappingFails) {
  for (std::string_view text : {"a:\n  <<: 1\n", "a:\n  <<: [{x: 1}, 2]\n", "a:\n  <<:\n"}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("map merge requires map or sequence of maps"), std::string::npos);
  }
}

TEST(YamlTest, AliasesShareTheAnchoredNode) {
  auto root = mustParse("a: &x [1, 2]\nb: *x\nc: &s text\nd: *s\n");
  ASSERT_TRUE(root);
  // Addresses are compared, not contents: an alias yields the anchored node itself.
  EXPECT_EQ(&at(*root, "a"), &at(*root, "b"));
  EXPECT_EQ(at(*root, "d").text(), "text");
  // The root and its four keys make 5, each appearance of the list adds 3 and each text adds 1: 5
  // + 3 + 3 + 1 + 1 = 13.
  EXPECT_EQ(root->expandedSize(), 13u);
}

// The lengths surround the eight-byte limit for inline text. The non-ASCII sample has three
// characters but nine bytes, so it goes to the arena. All samples are quoted, which keeps "" and
// "0x1F" as text.
TEST(YamlTest, TextsOfEveryLengthReadTheSameWherever) {
  // Short texts sit in the node itself, longer ones in the arena; both read
  // alike as keys, values, items, anchored values, aliases and merged keys.
  const std::string texts[] = {"",          "a",
                               "1234567",   "12345678",
                               "123456789", "abcdefgh",
                               "abcdefghi", "\xE9\xA6\x99\xE6\xB8\xAF\xE9\xA6\x99",
                               "0x1F",      std::string(300, 'z')};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const std::string q = "\"" + t + "\"";
    auto root = mustParse("k: " + q + "\n" + q + ": key\nlist: [" + q + ", x]\nanchored: &a " + q +
                          "\nalias: *a\nsrc: &s {" + q + ": merged}\nm: {<<: *s, y: 1}\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(at(*root, "k").text(), t);
    EXPECT_EQ(at(*root, "k").kind(), Kind::String);
    EXPECT_EQ(at(*root, t).text(), "key");
    EXPECT_EQ(at(*root, "list").items()[0]->text(), t);
    EXPECT_EQ(at(*root, "list").items()[1]->text(), "x");
    EXPECT_EQ(at(*root, "anchored").text(), t);
    EXPECT_EQ(&at(*root, "alias"), &at(*root, "anchored"));
    EXPECT_EQ(at(at(*root, "m"), t).text(), "merged");
    // Copying through iterators exercises the range instead of operator[]. The two Entries
    // temporaries are separate objects, which is fine because their iterators point into the arena
    // and not into the temporaries.
    std::vector<Entry> entries(at(*root, "m").entries().begin(), at(*root, "m").entries().end());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key->text(), t);
    EXPECT_EQ(entries[1].key->text(), "y");
  }
}

TEST(YamlTest, NumbersOfSharedAndMergedNodes) {
  auto root = mustParse(
      "a: &n 0x1F\nb: *n\nbase: &b {port: 18446744073709551615, f: !!float 3, on: TRUE, list: [1, 2]}\n"
      "m:\n  <<: *b\n  own: -5\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(at(*root, "b").intValue(), 31);
  const Node& m = at(*root, "m");
  EXPECT_TRUE(at(m, "port").isBigUnsigned());
  EXPECT_EQ(at(m, "port").uintValue(), UINT64_MAX);
  EXPECT_EQ(at(m, "f").kind(), Kind::Float);
  EXPECT_DOUBLE_EQ(at(m, "f").floatValue(), 3);
  EXPECT_TRUE(at(m, "on").boolValue());
  EXPECT_EQ(at(m, "own").intValue(), -5);
  // Merged entries are the source's own nodes.
  EXPECT_EQ(&at(m, "list"), &at(at(*root, "base"), "list"));
  EXPECT_EQ(at(m, "list").line(), 3);
  // The mapping itself is 1, its four merged entries and one own entry give 5 * 2 nodes, and the
  // two items of list add 2, 13 in all.
  EXPECT_EQ(m.expandedSize(), 1u + 2 * 5 + 2);
}

TEST(YamlTest, LinesFarDownTheDocument) {
  std::string text = "first: 1\n";
  for (int i = 0; i < 300000; ++i) text += "#\n";
  text += "k: 7\nlast: {a: [1, 2]}\n";
  auto root = mustParse(text);
  ASSERT_TRUE(root);
  EXPECT_EQ(at(*root, "first").line(), 1);
  EXPECT_EQ(at(*root, "k").line(), 300002);
  EXPECT_EQ(at(*root, "k").intValue(), 7);
  EXPECT_EQ(at(at(*root, "last"), "a").line(), 300003);
  EXPECT_EQ(at(at(*root, "last"), "a").items()[1]->line(), 300003);
  auto bad = parse(text + "x: [\n");
  ASSERT_FALSE(bad.has_value());
  // The prefix leaves the last digit open, so the test doesn't depend on where exactly the parser
  // reports the unclosed list.
  EXPECT_TRUE(bad.error().message().starts_with("yaml: line 30000")) << bad.error().message();
}

// In the first three cases the anchor's collection is still open when the alias is met, at once or
// several levels down. Messages are compared whole, and only the unknown anchor names a line.
TEST(YamlTest, RefusesBadAliases) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"a: &a [*a]\n", "yaml: anchor 'a' value contains itself"},
      {"a: &a {b: *a}\n", "yaml: anchor 'a' value contains itself"},
      {"a: &a\n  b:\n    - c: *a\n", "yaml: anchor 'a' value contains itself"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Each list holds nine aliases of the one before, so expanded sizes grow as 10, 91, 820 and so on.
// By g one list stands for 5380840 nodes, beyond the default budget of 2000000, though the text is
// tiny.
TEST(YamlTest, BillionLaughsFailsWithoutExpanding) {
  const std::string text =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n"
      "b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
      "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
      "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
      "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
      "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
      "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
      "h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g]\n"
      "i: &i [*h,*h,*h,*h,*h,*h,*h,*h,*h]\n";
  auto r = parse(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "yaml: document contains excessive aliasing");

  // Within the budget the same shape reads.
  Limits small;
  small.maxAliasNodes = 100;
  // Each *a stands for the list and its three items, so three aliases bring in 12 nodes: within
  // 100, above 5.
  EXPECT_TRUE(parse("a: &a [1, 2, 3]\nb: [*a, *a, *a]\n", small).has_value());
  EXPECT_FALSE(parse("a: &a [1, 2, 3]\nb: [*a, *a, *a]\n", Limits{.maxAliasNodes = 5}).has_value());
}

// The limit has to hold for flow brackets and for indented mappings, here 200 levels against the
// default of 128.
TEST(YamlTest, DeepNestingFails) {
  const std::string flow = std::string(200000, '[') + std::string(200000, ']');
  auto r = parse(flow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "yaml: exceeded max depth of 128");

  std::string block;
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  EXPECT_FALSE(parse(block).has_value());

  // Depth reached through an alias counts too.
  Limits l;
  l.maxDepth = 4;
  EXPECT_TRUE(parse("a: &a [[1]]\n", l).has_value());
  // The anchored value alone makes four levels: the mapping, two lists and the 1. Under b the same
  // lists start one level deeper, which makes five.
  EXPECT_FALSE(parse("a: &a [[1]]\nb: [*a]\n", l).has_value());
}

// A byte order mark kept as text would become part of the first key and the lookup of "proxies"
// would fail. A kept carriage return would likewise show up in "a" or turn 443 into text.
TEST(YamlTest, ByteOrderMarkAndCrlf) {
  auto root = mustParse("\xEF\xBB\xBFproxies:\r\n  - name: a\r\n    port: 443\r\nx: \"q\"\r\n");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->isMapping());
  const Node& proxies = at(*root, "proxies");
  ASSERT_EQ(proxies.items().size(), 1u);
  EXPECT_EQ(at(*proxies.items()[0], "name").text(), "a");
  EXPECT_EQ(at(*proxies.items()[0], "port").intValue(), 443);
  EXPECT_EQ(at(*root, "x").text(), "q");
}

// The third document is malformed, so success here shows that parsing stops after the first. Empty
// input gives a valid pointer to a Null node, not a null pointer.
TEST(YamlTest, ReadsOnlyTheFirstDocument) {
  auto root = mustParse("a: 1\n---\na: 2\n--- [\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(at(*root, "a").intValue(), 1);
  auto empty = mustParse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isNull());
  auto comment = mustParse("# nothing\n");
  ASSERT_TRUE(comment);
  EXPECT_TRUE(comment->isNull());
}

TEST(YamlTest, ParseErrorsNameTheLine) {
  auto r = parse("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("yaml: line ")) << r.error().message();
  auto bad = parse("a: b: c\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "yaml: line 1: mapping values are not allowed in this context");
  auto utf8 = parse("a: \xff\n");
  EXPECT_FALSE(utf8.has_value());
  // The text is four bytes long, one over this limit.
  EXPECT_FALSE(parse("a: 1", Limits{.maxBytes = 3}).has_value());
}

// kept points at an inner node but shares ownership of the whole document, so its children stay
// readable after root is gone.
TEST(YamlTest, SharedNodesOutliveTheRoot) {
  NodePtr kept;
  {
    auto root = mustParse("a: {b: [x, y]}\n");
    ASSERT_TRUE(root);
    kept = share(root, root->find("a"));
  }
  EXPECT_EQ(kept->find("b")->items()[1]->text(), "y");
}

// The two forms treat 0x10 differently: goText prints it as written, while JSON receives the
// number 16. Keys come out sorted, a before b, against their written order.
TEST(YamlTest, GoTextAndJson) {
  auto root = mustParse("m: {b: 1, a: [x, ~, true, 0x10]}\nn: 1.50\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(goText(at(*root, "m")), "map[a:[x <nil> true 0x10] b:1]");
  const json j = toJson(*root);
  EXPECT_EQ(j["m"]["a"][3], 16);
  EXPECT_TRUE(j["m"]["a"][1].is_null());
  EXPECT_EQ(j["m"]["b"], 1);
  EXPECT_DOUBLE_EQ(j["n"].get<double>(), 1.5);
}

TEST(YamlTest, RecordFieldsOfTheWrongShapeFail) {
  auto root = mustParse("list: text\nmap: [1]\nnone: ~\nseq: [a, 1, ~]\nnested: [[x]]\nscalar: 12\n");
  ASSERT_TRUE(root);
  auto list = sequenceAt(*root, "list");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "yaml: line 1: cannot unmarshal !!str `text` into a list");
  auto map = mappingAt(*root, "map");
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().message(), "yaml: line 2: cannot unmarshal !!seq into a mapping");
  // Null and absent both succeed with a nullptr value, so callers must test the pointer as well as
  // the Result.
  EXPECT_EQ(*sequenceAt(*root, "none"), nullptr);
  EXPECT_EQ(*mappingAt(*root, "absent"), nullptr);
  auto texts = textsAt(*root, "seq");
  ASSERT_TRUE(texts.has_value());
  // Items are taken by their text, so the number 1 becomes "1" and the null item an empty string.
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "1", ""}));
  EXPECT_FALSE(textsAt(*root, "nested").has_value());
  EXPECT_EQ(*textAt(*root, "scalar"), "12");
  EXPECT_FALSE(textAt(*root, "seq").has_value());
  EXPECT_TRUE(expectRecord(*root).has_value());
  auto scalarRoot = mustParse("just a long line of text\n");
  auto rec = expectRecord(*scalarRoot);
  ASSERT_FALSE(rec.has_value());
  // Long values are cut in messages.
  EXPECT_EQ(rec.error().message(), "yaml: line 1: cannot unmarshal !!str `just a ...` into a mapping");
}

}  // namespace
}  // namespace corvane::common::yaml

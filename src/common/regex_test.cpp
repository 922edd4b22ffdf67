/*
 * Checks the regex wrapper on fixed patterns and texts: error values, anchoring, groups, options
 * and rewriting, then the lowest-index rule of the pattern set. Each test compiles its own
 * patterns, so none depends on another.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(Regex, BadPatternIsAnErrorValue) {
  // In turn: an unclosed group, a doubled repeat, a reversed range, a minimum above the maximum,
  // an unsupported escape and an unfinished group opening.
  for (const char* bad : {"(abc", "a**", "[z-a]", "x{2,1}", "\\8", "(?<"}) {
    SCOPED_TRACE(bad);
    auto re = Regex::compile(bad);
    ASSERT_FALSE(re.has_value());
    // rfind with position 0 looks at the start alone, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(re.error().message().rfind("error parsing regexp: ", 0), 0u) << re.error().message();
  }
}

TEST(Regex, MatchIsUnanchoredFullMatchIsNot) {
  auto re = Regex::compile(R"(\d+)").value();
  EXPECT_TRUE(re.match("port 443"));
  EXPECT_FALSE(re.fullMatch("port 443"));
  EXPECT_TRUE(re.fullMatch("443"));
  EXPECT_FALSE(re.match("none"));
  EXPECT_EQ(re.pattern(), R"(\d+)");
}

TEST(Regex, SubmatchGivesGroupsWithAbsentOnesEmpty) {
  // The Markdown link form that share links sometimes carry.
  auto re = Regex::compile(R"(^\[([^\]]+)\]\(([^)]*)\)(x)?$)").value();
  EXPECT_EQ(re.groupCount(), 3);
  auto m = re.findSubmatch("[name](http://a)");
  ASSERT_TRUE(m.has_value());
  // The optional (x) takes no part in this match, yet it keeps its place as an empty last entry.
  EXPECT_EQ(*m, (std::vector<std::string>{"[name](http://a)", "name", "http://a", ""}));
  EXPECT_FALSE(re.findSubmatch("name").has_value());

  auto leftmost = Regex::compile("b+").value().findSubmatch("abbcbbb");
  ASSERT_TRUE(leftmost.has_value());
  // The earlier "bb" wins over the longer "bbb" that follows it.
  EXPECT_EQ((*leftmost)[0], "bb");
}

TEST(Regex, Options) {
  Regex::Options ci;
  ci.caseInsensitive = true;
  EXPECT_TRUE(Regex::compile("netflix", ci).value().match("NetFlix"));
  EXPECT_FALSE(Regex::compile("netflix").value().match("NetFlix"));
  EXPECT_TRUE(Regex::compile("(?i)netflix").value().match("NETFLIX"));

  Regex::Options longest;
  longest.longestMatch = true;
  // By default the first alternative that works is taken, so "a" wins; with longestMatch the same
  // search gives "ab".
  EXPECT_EQ((*Regex::compile("a|ab").value().findSubmatch("ab"))[0], "a");
  EXPECT_EQ((*Regex::compile("a|ab", longest).value().findSubmatch("ab"))[0], "ab");

  // UTF-8 by default: '.' is one code point.
  EXPECT_TRUE(Regex::compile("^.$").value().match("\xE4\xB8\xAD"));
  // These three bytes are one code point in UTF-8 but three characters in Latin-1, so ^.$ no
  // longer fits.
  Regex::Options latin1;
  latin1.latin1 = true;
  EXPECT_FALSE(Regex::compile("^.$", latin1).value().match("\xE4\xB8\xAD"));
}

TEST(Regex, ReplaceAllWithGroupReferences) {
  auto re = Regex::compile(R"((\w+)@(\w+))").value();
  EXPECT_EQ(re.replaceAll("a@b and c@d", R"(\2 at \1)"), "b at a and d at c");
  EXPECT_EQ(re.replaceAll("no match", "x"), "no match");
}

TEST(Regex, DefaultObjectMatchesNothing) {
  Regex r;
  EXPECT_FALSE(r.match(""));
  EXPECT_FALSE(r.findSubmatch("x").has_value());
  EXPECT_EQ(r.replaceAll("abc", "x"), "abc");
  EXPECT_EQ(r.pattern(), "");
}

TEST(RegexSet, LowestMatchingIndex) {
  auto set = RegexSet::compile({"b+", "(^|[^a-z])cat($|[^a-z])", "a"});
  ASSERT_TRUE(set);
  // Patterns 1 and 2 both match here and the lower index is returned. In "concatenate" letters
  // surround "cat", which leaves pattern 2 alone.
  EXPECT_EQ(set->firstMatch("a cat"), 1);
  EXPECT_EQ(set->firstMatch("bob the cat"), 0);
  EXPECT_EQ(set->firstMatch("concatenate"), 2);
  EXPECT_EQ(set->firstMatch("xyz"), -1);
  auto empty = RegexSet::compile({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->firstMatch("anything"), -1);
  EXPECT_FALSE(RegexSet::compile({"(unclosed"}));
}

}  // namespace
}  // namespace corvane::common

#include "psl/suffix_list.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/test_paths.h"

namespace corvane::psl {
namespace {

TEST(SuffixList, PrevailingRuleDecides) {
  const auto list = SuffixList::parse(
      "// comment\n"
      "com\n"
      "uk\n"
      "co.uk\n"
      "*.ck\n"
      "!www.ck\n"
      "github.io   trailing words\n"
      "\n");
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {"com", ""},
      {"x.y.example.co.uk", "example.co.uk"},
      {"co.uk", ""},
      {"a.b.ck", "a.b.ck"},  // *.ck: b.ck is a suffix
      {"b.ck", ""},
      {"www.ck", "www.ck"},  // the exception
      {"a.www.ck", "www.ck"},
      {"me.github.io", "me.github.io"},
      {"example.unlisted", "example.unlisted"},  // the implicit "*"
      {"localhost", ""},
      {"a..com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(list.registrableDomain(c.host), c.want) << c.host;
}

TEST(SuffixList, AgreesWithTheSystemsMatcherOnTheRealList) {
  auto text = common::readFile(corvane::testing::kSuffixListPath);
  ASSERT_TRUE(text) << text.error().message();
  const auto list = SuffixList::parse(*text);
  EXPECT_GT(list.size(), 5000u);
  for (const char* host :
       {"www.example.com", "a.b.example.co.uk", "co.uk", "foo.bar.github.io", "x.y.z.s3.amazonaws.com",
        "shop.example.com.cn", "www.ck", "a.b.c.kawasaki.jp", "city.kawasaki.jp", "example.unlisted", "a.appspot.com",
        "blogspot.co.uk", "x.blogspot.co.uk", "com"}) {
    EXPECT_EQ(list.registrableDomain(host), registrableDomain(host)) << host;
  }
  EXPECT_EQ(registrableDomain("a.b.example.co.uk"), "example.co.uk");
}

}  // namespace
}  // namespace corvane::psl

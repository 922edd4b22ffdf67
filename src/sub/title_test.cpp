/*
 * Runs tables of header texts through the three parsers behind a subscription's title and account
 * figures: Title, parseMediaType and parseUserInfo. Each row pairs an input with the result
 * wanted, and a loop hands the row's input or message text to the check so a failure can be
 * traced. The title rows reach the file name through Content-Disposition, so the parseMediaType
 * table pins down in detail the parsing rules that those rows touch briefly. The tests share no
 * state and may run in any order.
 */
#include "sub/title.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "sub/media_type.h"

namespace corvane::sub {
namespace {

// Adds the pairs in list order and keeps repeated names, which the row with two profile-title
// entries depends on: the first one added has to win.
common::http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  common::http::Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

TEST(Title, FromHeaders) {
  // The spaces sit inside the encoded text, so the wanted title shows that trimming also happens
  // after decoding.
  const std::string b64 = common::base64::encode("  我的订阅  ");
  // Five bytes encode to seven characters with no padding sign, so the row built from this covers
  // the unpadded form.
  const std::string rawUrl = common::base64::encode("a?b>c", common::base64::Encoding::RawURL);
  struct Case {
    common::http::Headers h;
    std::string want;
  };
  // A blank profile-title falls through to the file name, while one that fails to decode ends the
  // search with an empty title. Only the last extension goes, without regard to case, so a.b.TXT
  // gives a.b; a name that is nothing but an extension, such as .yaml, stays whole.
  const Case cases[] = {
      {headers({}), ""},
      {headers({{"profile-title", "  Plain Name "}}), "Plain Name"},
      {headers({{"Profile-Title", "Any Case Header"}}), "Any Case Header"},
      {headers({{"profile-title", ("base64:" + b64).c_str()}}), "我的订阅"},
      {headers({{"profile-title", ("base64: " + rawUrl + " ").c_str()}}), "a?b>c"},
      // Only the exact lower-case prefix marks base64.
      {headers({{"profile-title", ("Base64:" + b64).c_str()}}), "Base64:" + b64},
      // Not base64: empty, and Content-Disposition is not consulted then.
      {headers({{"profile-title", "base64:%%%not base64"}, {"Content-Disposition", "attachment; filename=x.yaml"}}),
       ""},
      {headers({{"profile-title", "first"}, {"profile-title", "second"}}), "first"},
      {headers({{"profile-title", "   "}, {"Content-Disposition", "attachment; filename=fallback.txt"}}), "fallback"},
      {headers({{"Content-Disposition", "attachment; filename=\"My Sub.yaml\""}}), "My Sub"},
      {headers({{"Content-Disposition", "attachment; filename=.yaml"}}), ".yaml"},
      {headers({{"Content-Disposition", "attachment; filename=a.b.TXT"}}), "a.b"},
      {headers({{"Content-Disposition", "attachment; filename=sub.Conf"}}), "sub"},
      {headers({{"Content-Disposition", "attachment; filename=sub.json"}}), "sub"},
      {headers({{"Content-Disposition", "attachment; filename=sub.yml"}}), "sub"},
      {headers({{"Content-Disposition", "attachment; filename=sub.list"}}), "sub.list"},
      {headers({{"Content-Disposition", "attachment; filename=\" spaced .txt\""}}), "spaced"},
      {headers({{"Content-Disposition", "inline"}}), ""},
      // Unquoted space: the header does not parse.
      {headers({{"Content-Disposition", "attachment; filename=My Sub.yaml"}}), ""},
      {headers({{"Content-Disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml; filename=plain.yaml"}}),
       "机场"},
      {headers({{"Content-Disposition", "attachment; filename=a.yaml; filename=b.yaml"}}), ""},
  };
  for (const Case& c : cases) {
    // The message is the value of the last header. The empty case is tested first because back()
    // on an empty list is undefined.
    EXPECT_EQ(Title(c.h), c.want) << (c.h.empty() ? "" : c.h.list().back().value);
  }
}

// Separates two kinds of trouble: an extended value that cannot be read is dropped and the rest of
// the header still counts, whereas a duplicate or a syntax error fails the header as a whole.
TEST(MediaType, Rfc2231AndErrors) {
  struct Case {
    std::string in;
    bool ok;
    std::string filename;  // "-" when absent
  };
  // A backslash escapes a quote but stays in place before a letter, so a Windows path survives.
  // Numbered pieces count from 0 and stop at the first gap: *0=a with *2=c gives a, and *1 alone
  // gives no file name.
  const Case cases[] = {
      {"attachment; filename=\"a.txt\"", true, "a.txt"},
      {"Attachment ; FILENAME = a.txt ;", true, "a.txt"},
      {"attachment; filename=\"C:\\dir\\a.txt\"", true, "C:\\dir\\a.txt"},
      {"attachment; filename=\"quote\\\"d\"", true, "quote\"d"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates", true, "€ rates"},
      {"attachment; filename*=us-ascii'en'plain%21", true, "plain!"},
      // filename* beats filename in either order.
      {"attachment; filename*=utf-8''ext; filename=plain", true, "ext"},
      {"attachment; filename=plain; filename*=utf-8''ext", true, "ext"},
      // Another charset is not read; the plain value stays.
      {"attachment; filename=plain; filename*=iso-8859-1''%A3", true, "plain"},
      {"attachment; filename*=iso-8859-1''%A3", true, "-"},
      {"attachment; filename*=utf-8''bad%zz; filename=plain", true, "plain"},
      // Continuations, plain and encoded, joined in order.
      {"attachment; filename*0=\"long \"; filename*1=\"name\"; filename*2=.yaml", true, "long name.yaml"},
      {"attachment; filename*0*=utf-8''%E4%BD%A0; filename*1*=%E5%A5%BD; filename*2=.txt", true, "你好.txt"},
      {"attachment; filename*1=skipped", true, "-"},
      {"attachment; filename*0=a; filename*2=c", true, "a"},
      // Duplicates fail the header, equal values included.
      {"attachment; filename=a; filename=b", false, ""},
      {"attachment; filename=a; FileName=a", false, ""},
      {"attachment; filename*=utf-8''a; filename*=utf-8''a", false, ""},
      {"attachment; filename*0=a; filename*0=b", false, ""},
      {"", false, ""},
      {"; filename=a", false, ""},
      {"text/", false, ""},
      {"a/b/c", false, ""},
      {"attachment; filename", false, ""},
      {"attachment; filename=\"unterminated", false, ""},
      {"attachment; filename=a b", false, ""},
      {"attachment;;", false, ""},
  };
  for (const Case& c : cases) {
    auto got = parseMediaType(c.in);
    // An assertion rather than an expectation, because got is dereferenced below; a mismatch ends
    // the test at that row.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    auto it = got->params.find("filename");
    EXPECT_EQ(it == got->params.end() ? "-" : it->second, c.filename) << c.in;
  }
  // The type comes back trimmed and in lower case, while a parameter's value keeps its case.
  auto typed = parseMediaType(" Text/HTML; charset=UTF-8");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->type, "text/html");
  EXPECT_EQ(typed->params.at("charset"), "UTF-8");
}

TEST(UserInfo, Table) {
  using Info = store::SubscriptionInfo;
  // A figure too large for 64 bits is held at the nearest limit instead of being dropped: the
  // twenty nines become kMax, and the same with a minus sign kMin.
  constexpr std::int64_t kMax = INT64_MAX;
  constexpr std::int64_t kMin = INT64_MIN;
  struct Case {
    std::string in;
    std::optional<Info> want;
  };
  // Info lists upload, download, total, expire. A value that is not a plain whole number leaves
  // its figure at 0, so 1.5 and 0x10 do not count but +7 does. Of repeated keys the last wins,
  // whatever its case: total=1, total=2, TOTAL=3 gives 3.
  const Case cases[] = {
      {"", std::nullopt},
      {"upload=1; download=2; total=3; expire=4", Info{1, 2, 3, 4}},
      {"Total = 5", Info{0, 0, 5, 0}},
      {"expire=", Info{}},
      {"nothing known", Info{}},
      {"foo=1;bar=2", Info{}},
      {"upload=1.5; download=1e3; total=0x10; expire=+7", Info{0, 0, 0, 7}},
      {"upload=99999999999999999999; download=-99999999999999999999", Info{kMax, kMin, 0, 0}},
      {"total=1; total=2; TOTAL=3", Info{0, 0, 3, 0}},
      {";;upload=10;;=5;download", Info{10, 0, 0, 0}},
      {"  UPLOAD  =  -3 ; expire = 1700000000 ", Info{-3, 0, 0, 1700000000}},
      {"upload=1_000", Info{}},
  };
  for (const Case& c : cases) {
    // The comparison is between optionals, so an absent result and one full of zeros are
    // different; the row with the empty value relies on that.
    EXPECT_EQ(parseUserInfo(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvane::sub

/*
 * Tests the translator from table loading to the shared instance. Small inline tables pin down
 * single rules such as phrase order, merging of characters and rejection of bad input, while the
 * embedded table checks real texts. Most tests build their own Translator, so language, tables and
 * cache do not leak between them; the process-wide one is used in a single test. The last test
 * runs readers against language changes and reloads.
 */
#include "i18n/translator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/utf8.h"
#include "i18n/embedded.h"
#include "i18n/i18n.h"
#include "testing/result_matchers.h"
#include "testing/test_paths.h"
#include "testing/testdata.h"

namespace corvane::i18n {
namespace {

constexpr std::string_view kDict = R"({"密码错误": "Wrong password", "已解锁": "Unlocked"})";

// A failed ASSERT here returns only from this helper, so the calling test goes on with a
// translator that has no tables.
void initReal(Translator& t) {
  auto s = t.Init(kDict, embeddedTable());
  ASSERT_TRUE(s.has_value()) << s.error().message();
}

TEST(TraditionalTest, ConvertsWithPhrasesAndCharacters) {
  Translator t;
  ASSERT_TRUE(t.Init(kDict, embeddedTable()));
  struct Case {
    std::string in;
    std::string want;
  };
  // The leftmost match counts before the longest. In 计划任务管理器 the four-character 计划任务 matches at
  // the start and uses up 任务, so the five-character 任务管理器 is never tried against it and 管理器 is
  // copied character by character.
  const Case cases[] = {
      {"移动硬盘的网络设置", "外接硬碟的網路設定"},
      {"移动硬盘", "外接硬碟"},  // not 移动 + the shorter 硬盘
      {"硬盘", "硬碟"},
      {"U 盘", "隨身碟"},  // a phrase with a space inside
      {"U盘", "U盤"},      // without the space it is no phrase
      {"连 接失败", "連 線失敗"},
      {"连接", "連線"},
      {"文件夹", "資料夾"},  // the 3-character phrase wins over 文件 + 夹
      {"文件", "檔案"},
      {"任务管理器", "工作管理員"},
      {"计划任务管理器", "排程工作管理器"},
      {"数据", "資料"},
      {"与为", "與為"},
      {"abc 123, xyz! 的", "abc 123, xyz! 的"},
      {"", ""},
      {"\xff设置", "\xEF\xBF\xBD設定"},            // an invalid byte becomes U+FFFD
      {"a\xe4\xb8", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence: one U+FFFD per byte
      {"😀红", "😀紅"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Traditional(c.in), c.want) << c.in;
    // A second call is served by the cache and gives the same text.
    EXPECT_EQ(t.Traditional(c.in), c.want) << c.in;
  }
}

// The page converts with its own code from the same table; both must give
// these forms (frontend/src/lib/i18n.test.ts reads the same file).
TEST(TraditionalTest, GivesTheFormsThePageGives) {
  Translator t;
  initReal(t);
  auto doc = common::parseJson(corvane::testing::testdataFile("traditional_cases.json"));
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::vector<std::string>> cases;
  ASSERT_TRUE(common::readValue(*doc, cases));
  // Keeps the loop below from passing without checking anything when the file holds few or no
  // cases.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(t.Traditional(c[0]), c[1]) << c[0];
  }
}

TEST(TraditionalTest, PhrasesAreTriedLongestFirstInTableOrder) {
  Translator t;
  initReal(t);
  auto phrases = t.phrases();
  // The same count is checked in TableHasTheDescribedShape, so adding a phrase to the data means
  // changing both.
  ASSERT_EQ(phrases.size(), 65u);
  std::vector<std::string> head;
  for (std::size_t i = 0; i < 8; ++i) head.push_back(phrases[i].from);
  // These have 5, 4, 4, 4, 4, 3, 3 and 3 characters. "U 盘" takes only five bytes and 压缩包 nine, so
  // a sort by bytes would put it later.
  EXPECT_EQ(head, (std::vector<std::string>{"任务管理器", "移动硬盘", "计划任务", "订阅地址", "测速地址", "U 盘",
                                            "压缩包", "注册表"}));
  // The last of the shortest phrases in table order; a two-character phrase added at the end of
  // the table would take its place.
  EXPECT_EQ(phrases.back().from, "保存");
}

TEST(TraditionalTest, EqualLengthsKeepTableOrder) {
  Translator t;
  // Only "abc" moves, to the front; the two-character phrases stay as 1, 2, 4. The second "ab" is
  // kept in the list, but convert cannot reach it because the first one matches wherever it would.
  ASSERT_TRUE(t.Init("{}", R"({"phrases": [["ab", "1"], ["ac", "2"], ["abc", "3"], ["ab", "4"]]})"));
  auto phrases = t.phrases();
  ASSERT_EQ(phrases.size(), 4u);
  EXPECT_EQ(phrases[0].to, "3");
  EXPECT_EQ(phrases[1].to, "1");
  EXPECT_EQ(phrases[2].to, "2");
  EXPECT_EQ(phrases[3].to, "4");
  EXPECT_EQ(t.Traditional("abcd"), "3d");
  EXPECT_EQ(t.Traditional("abd"), "1d");  // the first "ab" of the table wins
  // At the first "a" no phrase fits, so it is copied, and "ac" then matches from the second byte.
  EXPECT_EQ(t.Traditional("aac"), "a2");
}

TEST(TraditionalTest, CharacterMapKeepsEarlierEntriesUnlessOverwritten) {
  Translator t;
  ASSERT_TRUE(t.Init("{}", R"({"chars": {"from": "ab", "to": "AB"}})"));
  EXPECT_EQ(t.Traditional("abc"), "ABc");
  // "to" shorter than "from": only the positions both have count.
  ASSERT_TRUE(t.Init("{}", R"({"chars": {"from": "bcd", "to": "XY"}})"));
  // "a" still maps to "A" from the first Init, "b" changes from "B" to "X", "c" is new, and "d"
  // has no partner in "to" and is copied.
  EXPECT_EQ(t.Traditional("abcd"), "AXYd");
}

TEST(TraditionalTest, CacheIsBounded) {
  Translator t(256);
  ASSERT_TRUE(t.Init("{}", embeddedTable()));
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "设置 " + std::to_string(i);
    EXPECT_EQ(t.Traditional(text), "設定 " + std::to_string(i));
  }
  // A text with a three-digit number costs 10 bytes plus 10 for its conversion, so at most 12 fit
  // into 256. The bound of 30 leaves room and still fails if nothing is ever dropped.
  EXPECT_LT(t.cachedConversions(), 30u);
  EXPECT_GT(t.cachedConversions(), 0u);
  // A text larger than the whole cache is converted but never kept.
  Translator small(16);
  ASSERT_TRUE(small.Init("{}", embeddedTable()));
  // The text and its conversion take 24 bytes each, and 48 is over the limit of 16.
  EXPECT_EQ(small.Traditional("设置设置设置设置"), "設定設定設定設定");
  EXPECT_EQ(small.cachedConversions(), 0u);
}

TEST(TraditionalTest, ANewTableIsNotHiddenByOldConversions) {
  Translator t;
  ASSERT_TRUE(t.Init("{}", R"({"phrases": [["ab", "1"]]})"));
  // This leaves "1" in the cache under "ab". If Init did not clear the cache, the last check would
  // get it back.
  EXPECT_EQ(t.Traditional("ab"), "1");
  ASSERT_TRUE(t.Init("{}", R"({"phrases": [["ab", "2"]]})"));
  EXPECT_EQ(t.Traditional("ab"), "2");
}

TEST(SetLangTest, ComparesExactly) {
  struct Case {
    std::string code;
    Language want;
  };
  const Case cases[] = {
      {"zh-TW", Language::ZhTW}, {"en", Language::En},    {"zh-CN", Language::ZhCN}, {"", Language::ZhCN},
      {"EN", Language::ZhCN},    {"En", Language::ZhCN},  {"zh-tw", Language::ZhCN}, {"ZH-TW", Language::ZhCN},
      {"zh_TW", Language::ZhCN}, {" en", Language::ZhCN}, {"en-US", Language::ZhCN}, {"fr", Language::ZhCN},
  };
  Translator t;
  initReal(t);
  for (const auto& c : cases) {
    // Starts from a language other than the wanted one, so a SetLang that did nothing would fail,
    // even where zh-CN, the initial value, is expected.
    t.SetLang(c.want == Language::ZhTW ? "en" : "zh-TW");
    t.SetLang(c.code);
    EXPECT_EQ(t.lang(), c.want) << '"' << c.code << '"';
  }
}

TEST(TTest, TranslatesByLanguage) {
  Translator t;
  initReal(t);
  // No SetLang yet: a new translator is in zh-CN and returns the source, although the dictionary
  // has an entry for it.
  EXPECT_EQ(t.T("密码错误"), "密码错误");
  EXPECT_EQ(t.T("网络设置"), "网络设置");

  t.SetLang("en");
  EXPECT_EQ(t.T("密码错误"), "Wrong password");
  EXPECT_EQ(t.T("密码 错误"), "密码 错误");  // other spacing: no entry
  EXPECT_EQ(t.T("网络设置"), "网络设置");    // no entry: shown in simplified Chinese

  t.SetLang("zh-TW");
  EXPECT_EQ(t.T("网络设置"), "網路設定");
  // The dictionary serves English only; here the same text goes through the phrases and
  // characters.
  EXPECT_EQ(t.T("密码错误"), "密碼錯誤");

  // An unknown code does not keep the current zh-TW but switches to zh-CN.
  t.SetLang("EN");
  EXPECT_EQ(t.T("密码错误"), "密码错误");
}

// Without tables, English finds no entry, and zh-TW finds no phrase or character and copies the
// text one character at a time.
TEST(TTest, BeforeInitEveryTextIsUnchanged) {
  Translator t;
  for (const char* lang : {"zh-CN", "zh-TW", "en"}) {
    t.SetLang(lang);
    EXPECT_EQ(t.T("移动硬盘的网络设置"), "移动硬盘的网络设置") << lang;
    EXPECT_EQ(t.T("密码错误"), "密码错误") << lang;
  }
}

TEST(InitTest, ABadFileInstallsNothing) {
  Translator t;
  ASSERT_TRUE(t.Init(R"({"a": "first"})", R"({"phrases": [["x", "1"]], "chars": {"from": "y", "to": "2"}})"));
  // T reads the dictionary only in English, so this is what makes the check for "first" below
  // meaningful.
  t.SetLang("en");

  struct Case {
    const char* name;
    std::string dict;
    std::string table;
  };
  // Where the table is the bad half, the dictionary is a good one that says "second". Installing
  // it before the table had been read would show up in T("a").
  const Case cases[] = {
      {"table does not parse", R"({"a": "second"})", R"({"phrases": [)"},
      {"dictionary does not parse", R"({"a": )", R"({})"},
      {"dictionary value not a text", R"({"a": 1})", R"({})"},
      {"dictionary not an object", R"(["a"])", R"({})"},
      {"table not an object", R"({"a": "second"})", R"([])"},
      {"phrase not a pair", R"({"a": "second"})", R"({"phrases": [["x"]]})"},
      {"phrase of three", R"({"a": "second"})", R"({"phrases": [["x", "1", "2"]]})"},
      {"empty phrase", R"({"a": "second"})", R"({"phrases": [["", "1"]]})"},
      {"phrases not a list", R"({"a": "second"})", R"({"phrases": {"x": "1"}})"},
      {"chars not an object", R"({"a": "second"})", R"({"chars": "xy"})"},
      {"from not a text", R"({"a": "second"})", R"({"chars": {"from": 1, "to": "2"}})"},
  };
  for (const auto& c : cases) {
    auto s = t.Init(c.dict, c.table);
    EXPECT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(t.T("a"), "first") << c.name;
    // "x" comes from the phrase, "y" from the character map and "z" is copied, so one text checks
    // both parts of the old table.
    EXPECT_EQ(t.Traditional("xyz"), "12z") << c.name;
    EXPECT_EQ(t.phrases().size(), 1u) << c.name;
  }
}

TEST(InitTest, ReturnsTheFirstFilesError) {
  const std::string badDict = R"({"a": )";
  const std::string badTable = R"({"phrases": [)";
  // The expected messages come from the parser itself, so the test holds whatever their wording.
  // With both inputs bad, the dictionary's error is returned because Init reads it first.
  auto dictErr = common::parseJson(badDict);
  auto tableErr = common::parseJson(badTable);
  ASSERT_FALSE(dictErr.has_value());
  ASSERT_FALSE(tableErr.has_value());

  Translator t;
  auto both = t.Init(badDict, badTable);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), dictErr.error().message());

  auto tableOnly = t.Init("{}", badTable);
  ASSERT_FALSE(tableOnly.has_value());
  EXPECT_EQ(tableOnly.error().message(), tableErr.error().message());
}

TEST(InitTest, TableKeysMatchWithoutRegardToCase) {
  Translator t;
  ASSERT_TRUE(t.Init("{}", R"({"Phrases": [["ab", "1"]], "CHARS": {"From": "c", "TO": "2"}})"));
  // "ab" becomes "1" through "Phrases" and "c" becomes "2" through "CHARS", so keys on both levels
  // are matched.
  EXPECT_EQ(t.Traditional("abc"), "12");
}

TEST(EmbeddedTest, CarriesTheDataFiles) {
  for (auto [name, bytes] : {std::pair{"en.json", embeddedDictionary()}, std::pair{"zh-TW.json", embeddedTable()}}) {
    auto file = common::readFile(std::filesystem::path(corvane::testing::kI18nDataDir) / name);
    ASSERT_THAT(file, corvane::testing::Succeeded()) << name;
    // Compared byte for byte: an edit to a data file that has not reached the embedded copy fails
    // here.
    EXPECT_EQ(bytes, *file) << name;
  }
}

TEST(EmbeddedTest, TableHasTheDescribedShape) {
  auto doc = common::parseJson(embeddedTable());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["phrases"].size(), 65u);
  const std::u32string from = common::toRunes((*doc)["chars"]["from"].get<std::string>());
  const std::u32string to = common::toRunes((*doc)["chars"]["to"].get<std::string>());
  // Counted in characters, not bytes. Equal lengths mean that Init, which pairs by position up to
  // the shorter side, drops none.
  EXPECT_EQ(from.size(), 253u);
  EXPECT_EQ(to.size(), 253u);
}

TEST(ProcessTranslatorTest, UsesTheEmbeddedFiles) {
  // This fills the instance shared by the whole process, and its tables stay loaded for tests that
  // run later in it.
  ASSERT_TRUE(Init(embeddedDictionary(), embeddedTable()));
  SetLang("en");
  EXPECT_EQ(T("密码错误"), "Wrong password");
  SetLang("zh-TW");
  EXPECT_EQ(T("移动硬盘"), "外接硬碟");
  EXPECT_EQ(Traditional("网络"), "網路");
  // An empty code selects zh-CN, which also puts the shared instance back to its initial language.
  SetLang("");
  EXPECT_EQ(T("密码错误"), "密码错误");
}

TEST(TranslatorConcurrencyTest, ReadersAndWritersDoNotRace) {
  Translator t;
  initReal(t);
  // Declared after t, so the threads are joined before t is destroyed, also when the ASSERT below
  // returns early.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&t, i] {
      for (int n = 0; n < 500; ++n) {
        const std::string got = t.T("网络设置");
        // kDict has no entry for this text, so zh-CN and English both give the source and only
        // zh-TW differs. Any third result would mean a half-installed table.
        EXPECT_TRUE(got == "网络设置" || got == "網路設定") << got;
        (void)t.T("密码错误");
        (void)t.Traditional("设置 " + std::to_string(i * 1000 + n));
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    t.SetLang(n % 2 ? "zh-TW" : "en");
    // Reloads at n = 0, 50, 100 and 150, while the readers are converting and filling the cache.
    if (n % 50 == 0) {
      ASSERT_TRUE(t.Init(kDict, embeddedTable()));
    }
  }
}

}  // namespace
}  // namespace corvane::i18n

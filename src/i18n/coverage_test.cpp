// Every text the code passes to T must have an English entry, and every
// entry must keep the placeholders of its source text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/utf8.h"
#include "testing/test_paths.h"

namespace corvane::i18n {
namespace {

namespace fs = std::filesystem;

// The line is that of the call's first literal, counted from 1.
struct Literal {
  std::string text;
  int line = 0;
};

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A one-pass lexer that knows just enough C++ to tell code from comments and literals. The
// position only moves forward, and each branch of scan must advance it or the loop would never
// end. It holds a view, so the source text must outlive it.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : s_(src) {}

  // The texts of T("...") calls whose whole argument is one string literal
  // (adjacent literals joined), outside comments and other literals.
  std::vector<Literal> scan() {
    std::vector<Literal> out;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (startsWith("//")) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (startsWith("/*")) {
        i_ += 2;
        while (i_ < s_.size() && !startsWith("*/")) step();
        // An unclosed comment leaves the position past the end. Reads are therefore guarded by a
        // size check first, as substr throws beyond the end.
        i_ += 2;
      } else if (c == '"' || c == '\'') {
        // The text is read only to get past it, so a T( inside a string is not taken for a call.
        std::string ignored;
        readQuoted(ignored);
      } else if (identChar(c)) {
        // Taking the whole word keeps FT from matching as T, while i18n::T still yields T as a
        // word of its own.
        const std::size_t start = i_;
        while (i_ < s_.size() && identChar(s_[i_])) ++i_;
        const std::string_view word = s_.substr(start, i_ - start);
        if (i_ < s_.size() && s_[i_] == '"' && isRawPrefix(word)) {
          skipRaw();
        } else if (word == "T") {
          callAt(out);
        }
      } else {
        ++i_;
      }
    }
    return out;
  }

 private:
  bool startsWith(std::string_view p) const { return s_.substr(i_).starts_with(p); }
  void step() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) step();
  }
  static bool isRawPrefix(std::string_view w) { return w == "R" || w == "u8R" || w == "uR" || w == "UR" || w == "LR"; }

  void skipRaw() {
    ++i_;  // the quote
    // The delimiter between the quote and the parenthesis is part of the closing mark: R"src( ends
    // only at )src", so a plain )" inside does not end it.
    const std::size_t open = s_.find('(', i_);
    if (open == std::string_view::npos) {
      // Without an opening parenthesis the end cannot be found, so the rest of the text is given
      // up.
      i_ = s_.size();
      return;
    }
    const std::string close = ")" + std::string(s_.substr(i_, open - i_)) + "\"";
    i_ = open + 1;
    while (i_ < s_.size() && !startsWith(close)) step();
    i_ += close.size();
  }

  // Reads a quoted literal starting at the quote, unescaping into out.
  void readQuoted(std::string& out) {
    const char quote = s_[i_++];
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') {
      // UTF-8 characters pass through byte by byte, which keeps the text equal to its dictionary
      // key.
      if (s_[i_] != '\\') {
        out += s_[i_++];
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // Takes as many hex digits as follow, as C++ does, and adds one byte: \xe5\xba\x9a gives
        // the three bytes of one character.
        case 'x': {
          unsigned v = 0;
          while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
            v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, s_[i_++]), nullptr, 16));
          }
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          const std::size_t n = e == 'u' ? 4 : 8;
          common::appendRune(out, static_cast<char32_t>(std::stoul(std::string(s_.substr(i_, n)), nullptr, 16)));
          i_ += n;
          break;
        }
        default:
          // Octal escapes have at most three digits, the first already in e. For \101 the value
          // goes 1, 8, 65, which is A.
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
              v = v * 8 + (s_[i_++] - '0');
            out += static_cast<char>(v);
          } else {
            out += e;  // \" \' \\ \?
          }
      }
    }
    ++i_;  // the closing quote
  }

  // Starts right after the word T. The texts count only if a closing parenthesis follows the last
  // literal: T("丁" + x) stops at the plus and T(name) has no literal, so neither is recorded. The
  // scan then goes on from wherever this stopped.
  void callAt(std::vector<Literal>& out) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '(') return;
    ++i_;
    skipSpace();
    const int line = line_;
    std::string text;
    // Kept apart from the text, so that T("") is a call with a literal and T() is not.
    bool any = false;
    while (i_ < s_.size() && s_[i_] == '"') {
      readQuoted(text);
      any = true;
      skipSpace();
    }
    if (any && i_ < s_.size() && s_[i_] == ')') out.push_back({text, line});
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
};

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened reads as
// empty.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Go verbs with their flags, width and precision, in order; "%%" is no verb.
std::vector<std::string> verbs(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < s.size() && std::string_view("+-# 0").find(s[j]) != std::string_view::npos) ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    }
    if (j >= s.size()) break;
    // Only a percent sign directly after the first is an escape. Moving past both keeps the second
    // from starting a verb: in "100%% %-5v" the only verb is %-5v.
    if (s[j] == '%' && j == i + 1) {
      i = j;
      continue;
    }
    // For %-5v the loops pass the flag and the width and j rests on v, so the whole %-5v is kept.
    // Without a letter there, nothing is recorded and the search goes on at the next character.
    if (std::isalpha(static_cast<unsigned char>(s[j]))) {
      out.emplace_back(s.substr(i, j - i + 1));
      i = j;
    }
  }
  return out;
}

// The page's numbered placeholders, sorted (their order may change).
std::vector<std::string> numbered(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '{') continue;
    std::size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // At least one digit is required, so {} and {x} are not placeholders.
    if (j > i + 1 && j < s.size() && s[j] == '}') out.emplace_back(s.substr(i, j - i + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An empty error means success. Callers must check it before using the map, which may be empty or
// incomplete otherwise.
std::map<std::string, std::string> loadDictionary(std::string& error) {
  std::map<std::string, std::string> out;
  auto doc = common::parseJson(readAll(fs::path(corvane::testing::kI18nDataDir) / "en.json"));
  if (!doc) {
    error = doc.error().message();
    return out;
  }
  if (auto s = common::readValue(*doc, out); !s) error = s.error().message();
  return out;
}

TEST(CoverageScannerTest, FindsWholeLiteralCallsOnly) {
  // The outer literal needs its own delimiter because the sample contains a raw string that ends
  // in )".
  const std::string src = R"src(
    auto a = T("甲");
    auto b = i18n::T("乙 %s" "丙");
    // T("注释")
    /* T("块注释") */
    auto c = T(name);
    auto d = T("丁" + x);
    auto e = FT("戊");
    auto f = R"(T("原始"))";
    auto g = T ( "己\"\\\n" ) ;
    const char* h = "T(\"字符串\")";
    auto i = T("\xe5\xba\x9a\u4e00");
)src";
  auto found = Scanner(src).scan();
  std::vector<std::string> texts;
  for (auto& l : found) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"甲", "乙 %s丙", "己\"\\\n", "庚一"}));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].line, 2);
}

TEST(CoverageScannerTest, ReadsVerbsAndNumberedPlaceholders) {
  EXPECT_EQ(verbs("%s：找不到 %d 个 %q, 100%% %-5v %.2f %w"),
            (std::vector<std::string>{"%s", "%d", "%q", "%-5v", "%.2f", "%w"}));
  EXPECT_EQ(numbered("{1} 与 {0} {x} {}"), (std::vector<std::string>{"{0}", "{1}"}));
}

TEST(CoverageTest, EveryEntryIsFilledAndKeepsItsPlaceholders) {
  std::string error;
  const auto dict = loadDictionary(error);
  ASSERT_TRUE(error.empty()) << "data/i18n/en.json: " << error;
  ASSERT_FALSE(dict.empty());
  for (const auto& [source, english] : dict) {
    EXPECT_FALSE(english.empty()) << "empty entry for \"" << source << '"';
    // Compared in order, since arguments fill the verbs by position: a translation that swaps %s
    // and %d would format the wrong values.
    EXPECT_EQ(verbs(english), verbs(source)) << "verbs differ for \"" << source << "\": \"" << english << '"';
    EXPECT_EQ(numbered(english), numbered(source))
        << "numbered placeholders differ for \"" << source << "\": \"" << english << '"';
  }
}

TEST(CoverageTest, EveryTextPassedToTHasAnEntry) {
  std::string error;
  const auto dict = loadDictionary(error);
  ASSERT_TRUE(error.empty()) << "data/i18n/en.json: " << error;

  const fs::path root(corvane::testing::kSourceTree);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    // Tests compare with texts; they do not make them.
    if (name.ends_with("_test.cpp")) continue;
    files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());
  // A wrong source path would otherwise find nothing to check and pass.
  ASSERT_FALSE(files.empty());

  std::ostringstream missing;
  int count = 0;
  for (const auto& file : files) {
    const std::string src = readAll(file);
    for (const auto& lit : Scanner(src).scan()) {
      if (dict.contains(lit.text)) continue;
      // Collects every miss before failing, so one run lists them all. A text missing at two calls
      // is listed twice, each with its place.
      ++count;
      missing << "  " << fs::relative(file, root).string() << ':' << lit.line << ": \"" << lit.text << "\"\n";
    }
  }
  EXPECT_EQ(count, 0) << "texts passed to T without an entry in data/i18n/en.json:\n" << missing.str();
}

}  // namespace
}  // namespace corvane::i18n

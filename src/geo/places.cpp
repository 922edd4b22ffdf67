#include "geo/places.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "common/json.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/utf8.h"

namespace corvane::geo {

namespace {

// The table as Guess reads it: the Chinese words and the Latin pattern of
// every place, each kind in one set searched in one pass, where the lowest
// matching index is the first place in table order.
struct Table {
  std::vector<std::string> zhCodes;  // code of each pattern of zh
  std::optional<common::RegexSet> zh;
  std::vector<std::string> latinCodes;  // code of each pattern of latin
  std::optional<common::RegexSet> latin;
  std::set<std::string, std::less<>> codes;
};

std::shared_mutex tableMu;
Table table;  // guarded by tableMu

const std::map<std::string, std::string, std::less<>> kAliases = {{"UK", "GB"}};

std::string quoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = R"(\.+*?()|[]{}^$)";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool stringArray(const common::json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// The code of the first two consecutive regional-indicator symbols.
std::optional<std::string> flagCode(std::string_view name) {
  constexpr char32_t kFirst = 0x1F1E6, kLast = 0x1F1FF;
  std::optional<char32_t> prev;
  for (std::size_t i = 0; i < name.size();) {
    const common::Rune rune = common::decodeRune(name, i);
    const char32_t r = rune.value;
    i += rune.width;
    const bool indicator = r >= kFirst && r <= kLast;
    if (indicator && prev) {
      return std::string{static_cast<char>('A' + (*prev - kFirst)), static_cast<char>('A' + (r - kFirst))};
    }
    prev = indicator ? std::optional<char32_t>(r) : std::nullopt;
  }
  return std::nullopt;
}

// Whether the text ends in a digit once trailing spaces are gone ("100 GB").
bool endsInDigit(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return !s.empty() && s.back() >= '0' && s.back() <= '9';
}

}  // namespace

common::Status LoadPlaces(std::string_view text) {
  auto doc = common::parseJson(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return common::fail("places: not a JSON array");
  Table next;
  std::vector<std::string> zhPatterns, latinPatterns;
  for (const auto& row : *doc) {
    if (!row.is_array() || row.size() != 3 || !row[0].is_string()) continue;
    std::vector<std::string> zh, latin;
    if (!stringArray(row[1], zh) || !stringArray(row[2], latin)) continue;
    const std::string code = row[0].get<std::string>();
    next.codes.insert(code);
    std::string words;
    for (const auto& w : zh) {
      if (w.empty()) continue;  // contained in every name
      if (!words.empty()) words += '|';
      words += quoteMeta(w);
    }
    if (!words.empty()) {
      zhPatterns.push_back(std::move(words));
      next.zhCodes.push_back(code);
    }
    if (!latin.empty()) {
      std::string alternatives;
      for (const auto& w : latin) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += quoteMeta(w);
      }
      latinPatterns.push_back("(^|[^a-z])(" + alternatives + ")($|[^a-z])");
      next.latinCodes.push_back(code);
    }
  }
  auto zhSet = common::RegexSet::compile(zhPatterns);
  if (!zhSet) return std::unexpected(zhSet.error());
  auto latinSet = common::RegexSet::compile(latinPatterns);
  if (!latinSet) return std::unexpected(latinSet.error());
  next.zh = std::move(*zhSet);
  next.latin = std::move(*latinSet);
  std::unique_lock lock(tableMu);
  table = std::move(next);
  return common::ok();
}

std::string Guess(std::string_view name) {
  if (auto flag = flagCode(name)) return *flag;
  std::shared_lock lock(tableMu);
  if (table.zh) {
    if (int i = table.zh->firstMatch(name); i >= 0) return table.zhCodes[static_cast<std::size_t>(i)];
  }
  if (table.latin) {
    if (int i = table.latin->firstMatch(common::toLower(name)); i >= 0) {
      return table.latinCodes[static_cast<std::size_t>(i)];
    }
  }
  // Two capitals touching no other Latin letter, left to right; the search
  // goes on after a match's letters, so "UK US" yields UK first.
  auto latinLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (!capital(name[i]) || !capital(name[i + 1])) continue;
    if (i > 0 && latinLetter(name[i - 1])) continue;
    if (i + 2 < name.size() && latinLetter(name[i + 2])) continue;
    std::string code(name.substr(i, 2));
    if (auto alias = kAliases.find(code); alias != kAliases.end()) code = alias->second;
    // "100 GB" is a traffic figure, not Britain.
    if (table.codes.contains(code) && !(code == "GB" && endsInDigit(name.substr(0, i)))) return code;
    ++i;  // past the match's letters
  }
  return {};
}

std::string Code(std::string_view text) {
  std::string c = common::toUpper(common::trimSpace(text));
  if (c.size() != 2 || c[0] < 'A' || c[0] > 'Z' || c[1] < 'A' || c[1] > 'Z') return {};
  if (c == "AP" || c == "EU" || c == "XX" || c == "ZZ") return {};
  return c;
}

}  // namespace corvane::geo

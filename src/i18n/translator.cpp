/*
 * Turns simplified Chinese source texts into the current language. Init parses both JSON inputs
 * and builds the phrase index on local data, then installs the result under the write lock and
 * empties the cache. T answers English from the dictionary and hands zh-TW to Traditional, which
 * uses the cache or runs Tables::convert and stores what it gets. Where both locks are held, the
 * table lock is taken before the cache's, and new code has to keep that order. The free functions
 * at the end forward to one shared instance.
 */
#include "i18n/translator.h"

#include <algorithm>
#include <map>

#include "common/format.h"
#include "common/json.h"
#include "common/utf8.h"
#include "i18n/i18n.h"

namespace corvane::i18n {

Language languageFromCode(std::string_view code) {
  if (code == "zh-TW") return Language::ZhTW;
  if (code == "en") return Language::En;
  return Language::ZhCN;
}

// With no default label, a compiler can warn when a new Language value has no case here.
std::string_view languageCode(Language lang) {
  switch (lang) {
    case Language::ZhTW: return "zh-TW";
    case Language::En: return "en";
    case Language::ZhCN: break;
  }
  return "zh-CN";
}

// ---- ConversionCache -------------------------------------------------------

bool ConversionCache::find(std::string_view text, std::string& out) const {
  // The lookup takes the view as it is, because StringMap's hash and equality are transparent, so
  // a hit needs no temporary key string. On a miss out is left untouched.
  auto entries = entries_.read();
  auto it = entries->map.find(text);
  if (it == entries->map.end()) return false;
  out = it->second;
  return true;
}

void ConversionCache::store(std::string_view text, const std::string& converted) {
  const std::size_t cost = text.size() + converted.size();
  if (cost > limitBytes_) return;  // one text alone would fill it
  auto entries = entries_.write();
  // Another thread may have stored the same text since the caller's miss. emplace would keep the
  // old entry, but its cost would be counted twice.
  if (entries->map.find(text) != entries->map.end()) return;
  // Example with a limit of 256 and entries of cost 16: sixteen fill it exactly, and the
  // seventeenth empties the map and leaves bytes at 16.
  if (entries->bytes + cost > limitBytes_) {
    entries->map.clear();
    entries->bytes = 0;
  }
  entries->map.emplace(std::string(text), converted);
  entries->bytes += cost;
}

void ConversionCache::clear() {
  auto entries = entries_.write();
  entries->map.clear();
  entries->bytes = 0;
}

std::size_t ConversionCache::size() const { return entries_.read()->map.size(); }

// ---- Translator ------------------------------------------------------------

namespace {

struct Table {
  std::vector<Translator::Phrase> phrases;
  std::u32string from;
  std::u32string to;
};

[[nodiscard]] common::Result<StringMap> readDictionary(std::string_view bytes) {
  auto doc = common::parseJson(bytes);
  if (!doc) return std::unexpected(doc.error());
  std::map<std::string, std::string> entries;
  if (auto s = common::readValue(*doc, entries); !s) return std::unexpected(s.error());
  StringMap out;
  out.reserve(entries.size());
  // Keys of a std::map are const and have to be copied; only the values can be moved.
  for (auto& [k, v] : entries) out.emplace(k, std::move(v));
  return out;
}

[[nodiscard]] common::Result<Table> readTable(std::string_view bytes) {
  auto doc = common::parseJson(bytes);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return common::fail(common::unmarshalError(*doc, "the traditional table"));
  }
  std::vector<std::vector<std::string>> pairs;
  if (auto s = common::readKey(*doc, "phrases", pairs); !s) return std::unexpected(s.error());
  std::string from;
  std::string to;
  // A missing or null "chars" leaves from and to empty, so the table then adds no character
  // mapping.
  if (const common::json* chars = common::findKey(*doc, "chars"); chars && !chars->is_null()) {
    if (!chars->is_object()) {
      return common::fail(common::atJsonPath(common::unmarshalError(*chars, "an object"), "chars"));
    }
    if (auto s = common::readKey(*chars, "from", from); !s) return std::unexpected(s.error());
    if (auto s = common::readKey(*chars, "to", to); !s) return std::unexpected(s.error());
  }
  Table t;
  t.phrases.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // An empty simplified side would match everywhere without advancing.
    if (pairs[i].size() != 2 || pairs[i][0].empty()) {
      return common::fail(common::sprintf("traditional table: phrase %d is not a pair of a non-empty text and its form",
                                          static_cast<std::int64_t>(i + 1)));
    }
    t.phrases.push_back({std::move(pairs[i][0]), std::move(pairs[i][1])});
  }
  t.from = common::toRunes(from);
  t.to = common::toRunes(to);
  return t;
}

}  // namespace

Translator::Translator(std::size_t cacheLimitBytes) : cache_(cacheLimitBytes) {}

common::Status Translator::Init(std::string_view dictionary, std::string_view table) {
  auto dict = readDictionary(dictionary);
  if (!dict) return std::unexpected(dict.error());
  auto tab = readTable(table);
  if (!tab) return std::unexpected(tab.error());

  // Length is counted in characters, not bytes. convert takes the first phrase that fits, so this
  // order makes the longest one win, and the stable sort lets the earlier of two equal phrases
  // win.
  std::stable_sort(tab->phrases.begin(), tab->phrases.end(), [](const Phrase& a, const Phrase& b) {
    return common::runeCount(a.from) > common::runeCount(b.from);
  });
  std::array<std::vector<std::uint32_t>, 256> index;
  for (std::size_t i = 0; i < tab->phrases.size(); ++i) {
    // readTable has refused empty phrases, so from[0] is a real byte. The cast matters where char
    // is signed, since the bytes of Chinese text would give negative indexes. Pushing i in rising
    // order keeps each bucket in phrase order.
    index[static_cast<unsigned char>(tab->phrases[i].from[0])].push_back(static_cast<std::uint32_t>(i));
  }

  // Nothing below returns an error, so a failed Init leaves the earlier tables as they were.
  // Phrases and index change under one lock because the index holds positions in that very list.
  auto tables = tables_.write();
  tables->dictionary = std::move(*dict);
  tables->phrases = std::move(tab->phrases);
  tables->byFirstByte = std::move(index);
  const std::size_t n = std::min(tab->from.size(), tab->to.size());
  // Unlike the dictionary and the phrases, the character map is added to, so characters of an
  // earlier Init stay unless this table maps them again.
  for (std::size_t i = 0; i < n; ++i) tables->chars[tab->from[i]] = tab->to[i];
  // Conversions made with the previous table would no longer be right.
  cache_.clear();
  return common::ok();
}

void Translator::SetLang(std::string_view code) {
  const Language lang = languageFromCode(code);
  tables_.write()->lang = lang;
}

Language Translator::lang() const { return tables_.read()->lang; }

std::string Translator::T(std::string_view source) const {
  // Copied out so that the inner block can release the read lock before Traditional takes its own.
  // Locking twice in one thread could deadlock with a writer waiting in between.
  Language lang;
  {
    auto tables = tables_.read();
    lang = tables->lang;
    if (lang == Language::En) {
      auto it = tables->dictionary.find(source);
      if (it != tables->dictionary.end()) return it->second;
    }
  }
  if (lang == Language::ZhTW) return Traditional(source);
  return std::string(source);
}

std::string Translator::Traditional(std::string_view text) const {
  std::string out;
  if (cache_.find(text, out)) return out;
  auto tables = tables_.read();
  out = tables->convert(text);
  // Stored while the table cannot change, so Init's clear cannot be undone
  // by a conversion made with the old table.
  cache_.store(text, out);
  return out;
}

// Walks the text once from left to right and never looks again at what it has written. With the
// phrases "abc" to "3" and "ab" to "1", the text "abd" fails on "abc", matches "ab", moves on two
// bytes and copies "d", giving "1d".
std::string Translator::Tables::convert(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    bool matched = false;
    for (std::uint32_t i : byFirstByte[static_cast<unsigned char>(rest[0])]) {
      const Phrase& p = phrases[i];
      if (rest.starts_with(p.from)) {
        out += p.to;
        pos += p.from.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    const common::Rune r = common::decodeRune(text, pos);
    auto it = chars.find(r.value);
    common::appendRune(out, it != chars.end() ? it->second : r.value);
    // Advances by the bytes read, which may differ from the bytes written. An invalid byte counts
    // as one and comes out as the three bytes of U+FFFD.
    pos += r.width;
  }
  return out;
}

std::vector<Translator::Phrase> Translator::phrases() const { return tables_.read()->phrases; }

// ---- The process's translator ----------------------------------------------

Translator& translator() {
  // Never destroyed: texts may still be translated while other statics end.
  static Translator* instance = new Translator();
  return *instance;
}

std::string T(std::string_view source) { return translator().T(source); }

common::Status Init(std::string_view dictionary, std::string_view table) {
  return translator().Init(dictionary, table);
}

void SetLang(std::string_view code) { translator().SetLang(code); }

std::string Traditional(std::string_view text) { return translator().Traditional(text); }

}  // namespace corvane::i18n

#pragma once
// The translator behind T: current language, dictionary, phrase list and
// character map under one reader-writer lock, plus a bounded cache of
// traditional conversions. The process uses one instance (translator());
// tests make their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"

namespace corvane::i18n {

enum class Language { ZhCN, ZhTW, En };

// Exact, case-sensitive: "zh-TW" and "en", everything else zh-CN.
Language languageFromCode(std::string_view code);
std::string_view languageCode(Language lang);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// Traditional conversions already made. Thread-safe; bounded by the bytes it
// holds so texts with variable parts cannot grow it without end: when full it
// starts over.
class ConversionCache {
 public:
  static constexpr std::size_t kDefaultLimitBytes = std::size_t{1} << 20;

  explicit ConversionCache(std::size_t limitBytes = kDefaultLimitBytes) : limitBytes_(limitBytes) {}

  bool find(std::string_view text, std::string& out) const;
  void store(std::string_view text, const std::string& converted);
  void clear();
  std::size_t size() const;

 private:
  struct Entries {
    StringMap map;
    std::size_t bytes = 0;
  };
  std::size_t limitBytes_;
  common::Guarded<Entries> entries_;
};

class Translator {
 public:
  struct Phrase {
    std::string from;  // simplified
    std::string to;    // traditional
  };

  explicit Translator(std::size_t cacheLimitBytes = ConversionCache::kDefaultLimitBytes);

  [[nodiscard]] common::Status Init(std::string_view dictionary, std::string_view table);
  void SetLang(std::string_view code);
  Language lang() const;
  std::string T(std::string_view source) const;
  std::string Traditional(std::string_view text) const;

  // The phrase list in the order phrases are tried (for tests).
  std::vector<Phrase> phrases() const;
  std::size_t cachedConversions() const { return cache_.size(); }

 private:
  struct Tables {
    Language lang = Language::ZhCN;
    StringMap dictionary;
    std::vector<Phrase> phrases;  // longest simplified side first, stable
    // Indexes into phrases by the first byte of the simplified side, in
    // phrases order, so a position is compared only with phrases that can
    // match there.
    std::array<std::vector<std::uint32_t>, 256> byFirstByte;
    std::unordered_map<char32_t, char32_t> chars;

    std::string convert(std::string_view text) const;
  };

  common::Guarded<Tables> tables_;
  mutable ConversionCache cache_;
};

// The process's translator (used by T, Init, SetLang, Traditional).
Translator& translator();

}  // namespace corvane::i18n

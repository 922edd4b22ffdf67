#pragma once
// The translation files carried inside the program, generated at build time
// from data/i18n/ (the same files the page imports).

#include <string_view>

namespace corvane::i18n {

// data/i18n/en.json: source text to English text.
std::string_view embeddedDictionary();
// data/i18n/zh-TW.json: the phrase table and the character map.
std::string_view embeddedTable();

}  // namespace corvane::i18n

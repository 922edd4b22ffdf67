#pragma once
// Translation: texts are written in simplified Chinese in the code and
// passed through T, which returns them in the current language ("zh-CN"
// unchanged, "zh-TW" converted to traditional characters, "en" looked up in
// the dictionary). One translator serves the whole process; see
// translator.h for the instance type and embedded.h for the carried data.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::i18n {

// The text in the current language (a copy: the dictionary may be replaced).
std::string T(std::string_view source);

// Loads the dictionary (a JSON object of source text to English text) and the
// traditional table. On any error nothing is installed and the first file's
// reading error is returned.
[[nodiscard]] common::Status Init(std::string_view dictionary, std::string_view table);

// "zh-TW" and "en" are taken as they are; anything else (other letter cases
// and the empty text included) selects "zh-CN".
void SetLang(std::string_view code);

// The traditional-Chinese form of any text; invalid bytes become U+FFFD.
std::string Traditional(std::string_view text);

}  // namespace corvane::i18n

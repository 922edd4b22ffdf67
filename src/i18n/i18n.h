#pragma once
// Translation: texts are written in simplified Chinese in the code and
// passed through T, which returns them in the current language.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::i18n {

// The text in the current language (a copy: the dictionary may be replaced).
std::string T(std::string_view source);

}  // namespace corvane::i18n

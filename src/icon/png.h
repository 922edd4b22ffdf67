#pragma once
// A plain PNG writer: 8-bit RGBA, no interlacing, filter "none" on every
// row, zlib's default compression.

#include <string>

#include "icon/icon.h"

namespace corvane::icon {

std::string encodePNG(const Picture& pic);

}  // namespace corvane::icon

#pragma once
// Countries from names: the place table (country codes with their Chinese
// and Latin place words, in an order that settles overlaps) and the guess
// of the country a node's name refers to.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::geo {

// Replaces the place table with the JSON array of [code, [Chinese words],
// [Latin words]] rows. Rows of another shape are skipped; a text that is not
// JSON is an error and the old table stays. Until it is first loaded the
// table is empty.
[[nodiscard]] common::Status LoadPlaces(std::string_view json);

// data/places.json, carried inside the program (the page uses the same
// file).
std::string_view EmbeddedPlaces();

// The country code a node's name refers to, or "": a flag, then the
// table's Chinese words, then its Latin words, then a two-letter code of
// the table.
std::string Guess(std::string_view name);

// The text as a country code: trimmed, in capitals, exactly two letters A
// to Z and none of AP, EU, XX, ZZ; else "".
std::string Code(std::string_view text);

}  // namespace corvane::geo

#pragma once
// The node-file document as the backup feature exchanges it: counting a
// document before it is imported. Export and import themselves are store
// operations (Store::ExportData, Store::ImportData).

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane::store {

// Counts of one document, shown with a backup's information.
struct DataSummary {
  std::int64_t groups = 0;
  std::int64_t subscriptions = 0;  // groups with an address (not trimmed)
  std::int64_t nodes = 0;          // nodes that are not chains
  std::int64_t chains = 0;
  std::int64_t policies = 0;

  friend bool operator==(const DataSummary&, const DataSummary&) = default;
};

void writeJson(common::JsonWriter& w, const DataSummary& v);

// Reads a document (the node part of a backup) and counts it; touches no
// store.
[[nodiscard]] common::Result<DataSummary> SummarizeData(std::string_view bytes);

}  // namespace corvane::store

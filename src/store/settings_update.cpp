// Changing the settings in one locked step.
#include "common/files.h"
#include "common/json_fields.h"
#include "store/store.h"

namespace corvane::store {

using common::toJsonText;

namespace {

constexpr int kSettingsMode = 0644;  // as SaveSettings writes it

}  // namespace

common::Status Store::UpdateSettings(const std::function<common::Status(store::Settings&)>& fn) {
  // Read, change and write under one write lock: a caller that read the
  // settings, changed a part and saved them whole would otherwise undo a
  // change made by another caller in between.
  auto s = state_.write();
  store::Settings next = s->settings;
  if (auto st = fn(next); !st) return st;
  next.fillDefaults();
  auto text = toJsonText(next, /*indent=*/true);
  s->settings = std::move(next);
  if (!text) return std::unexpected(text.error());
  return common::writeFileAtomic(settingsPath(), *text, kSettingsMode);
}

}  // namespace corvane::store

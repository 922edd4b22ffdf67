#include "service/state.h"

#include <tuple>

#include "common/files.h"
#include "common/json_fields.h"

namespace corvane::service {
namespace {

using common::field;
using common::Omit;

constexpr auto kUserFields = std::tuple{field("autostart", &User::autostart, Omit::Empty)};
constexpr auto kStateFields = std::tuple{field("version", &State::version), field("users", &State::users)};

}  // namespace

void writeJson(common::JsonWriter& w, const User& v) { common::writeFields(w, v, kUserFields); }

void writeJson(common::JsonWriter& w, const State& v) { common::writeFields(w, v, kStateFields); }

common::Status readValue(const common::json& v, User& out) { return common::readFields(v, out, kUserFields, "user"); }

common::Status readValue(const common::json& v, State& out) {
  return common::readFields(v, out, kStateFields, "state");
}

State loadState(const std::filesystem::path& dir) {
  auto text = common::readFile(dir / kStateFile);
  if (!text) return {};
  auto v = common::parseJson(*text);
  if (!v || !v->is_object()) return {};
  State st;
  // A file that does not read as a whole state admits nobody: half of one
  // could keep a user the file no longer names correctly.
  if (!readValue(*v, st)) return {};
  return st;
}

common::Status save(const State& st, const std::filesystem::path& dir) {
  auto text = common::toJsonText(st, true);
  if (!text) return std::unexpected(std::move(text.error()));
  return common::writeFileAtomic(dir / kStateFile, *text, 0600, ".tmp");
}

}  // namespace corvane::service

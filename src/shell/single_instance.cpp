/*
 * Holds the parts of the hand-over between two copies that need no system calls of their own kind:
 * its JSON text and the working folder. What encodeHandOver writes, decodeHandOver reads back.
 */
#include "shell/single_instance.h"

#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/json.h"

namespace corvane::shell {

std::string encodeHandOver(const std::vector<std::string>& args, std::string_view cwd) {
  common::JsonWriter w;
  w.beginObject();
  w.key("args");
  w.beginArray();
  for (const auto& a : args) w.string(a);
  w.endArray();
  w.field("cwd", cwd);
  w.endObject();
  auto out = std::move(w).result();
  // "{}" still decodes: the receiver gets no arguments and an empty folder.
  return out ? *out : std::string("{}");
}

common::Status decodeHandOver(std::string_view text, std::vector<std::string>& args, std::string& cwd) {
  auto v = common::parseJson(text, 8);
  if (!v) return common::fail(v.error());
  if (!v->is_object()) return common::fail("hand-over: not an object");
  // Cleared only once the text is known to be an object, so earlier failures leave the caller's
  // values alone. A failure further down can leave args partly filled.
  args.clear();
  cwd.clear();
  if (auto a = v->find("args"); a != v->end() && !a->is_null()) {
    if (!a->is_array()) return common::fail("hand-over: args is not a list");
    for (const auto& s : *a) {
      if (!s.is_string()) return common::fail("hand-over: an argument is not a text");
      args.push_back(s.get<std::string>());
    }
  }
  if (auto c = v->find("cwd"); c != v->end() && !c->is_null()) {
    if (!c->is_string()) return common::fail("hand-over: cwd is not a text");
    cwd = c->get<std::string>();
  }
  return {};
}

std::string currentFolder() {
  // With an error code, current_path reports a failure, such as a deleted folder, without
  // throwing.
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : common::pathToUtf8(p);
}

}  // namespace corvane::shell

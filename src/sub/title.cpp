/*
 * Derives a subscription's display name and its traffic figures from response headers. Title takes
 * profile-title when it isn't blank and turns to the Content-Disposition file name only otherwise.
 * parseUserInfo works on its own, reading "key=value" pieces separated by semicolons.
 */
#include "sub/title.h"

#include <array>

#include "common/base64.h"
#include "common/text.h"
#include "sub/media_type.h"

namespace corvane::sub {
namespace {

std::string fromProfileTitle(std::string_view value) {
  static constexpr std::string_view kPrefix = "base64:";
  if (!value.starts_with(kPrefix)) return std::string(value);
  const std::string_view coded = common::trimSpace(value.substr(kPrefix.size()));
  using common::base64::Encoding;
  // The sender's alphabet and padding are unknown, so the variants are tried in turn and the first
  // that decodes wins. If none does, the title is empty; Title does not then fall back to the file
  // name.
  for (Encoding enc : {Encoding::Std, Encoding::RawStd, Encoding::URL, Encoding::RawURL}) {
    if (auto text = common::base64::decode(coded, enc)) return std::string(common::trimSpace(*text));
  }
  return {};
}

std::string fromContentDisposition(std::string_view value) {
  auto media = parseMediaType(value);
  // A malformed header is treated like one without a file name.
  if (!media) return {};
  auto it = media->params.find("filename");
  std::string name(common::trimSpace(it == media->params.end() ? std::string_view() : std::string_view(it->second)));
  const std::size_t dot = name.rfind('.');
  // A dot in first place is no extension, so ".yaml" stays whole. Only the last extension goes,
  // and only a known one: "a.yaml.txt" becomes "a.yaml", "v1.2" stays.
  if (dot != std::string::npos && dot > 0) {
    static constexpr std::array<std::string_view, 5> kExtensions = {".txt", ".yml", ".conf", ".json", ".yaml"};
    const std::string ext = common::toLower(std::string_view(name).substr(dot));
    for (std::string_view known : kExtensions) {
      if (ext == known) {
        name.resize(dot);
        break;
      }
    }
  }
  // Trimmed again because cutting the extension can expose a space, as in "My list .yaml".
  return std::string(common::trimSpace(name));
}

}  // namespace

std::string Title(const common::http::Headers& headers) {
  const std::string title(common::trimSpace(headers.get("profile-title")));
  if (!title.empty()) return fromProfileTitle(title);
  return fromContentDisposition(headers.get("Content-Disposition"));
}

std::optional<store::SubscriptionInfo> parseUserInfo(std::string_view value) {
  if (value.empty()) return std::nullopt;
  store::SubscriptionInfo info;
  // Pieces without '=' and unknown keys are passed over, and a repeated key keeps its last value.
  // A non-empty header therefore gives an info even when nothing in it was recognised.
  for (const std::string& piece : common::split(value, ";")) {
    const std::string_view part = common::trimSpace(piece);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = common::toLower(common::trimSpace(part.substr(0, eq)));
    // A value that is not an integer counts as 0; one out of range as the
    // nearest limit, which parseInt leaves in place.
    const common::IntParse number = common::parseInt(common::trimSpace(part.substr(eq + 1)), 10, 64);
    const std::int64_t n = number.error == common::NumError::Syntax ? 0 : number.value;
    if (key == "upload") {
      info.upload = n;
    } else if (key == "download") {
      info.download = n;
    } else if (key == "total") {
      info.total = n;
    } else if (key == "expire") {
      info.expire = n;
    }
  }
  return info;
}

}  // namespace corvane::sub

#pragma once
// The program's reader of subscription bodies: share links, base64 lists,
// sing-box and Clash documents for the nodes; the Clash proxy providers with
// their overrides resolved against the main document; the Clash extras, or
// the DNS a sing-box document suggests. A Clash body is parsed once and its
// tree shared by all of them.

#include <memory>
#include <string_view>

#include "sub/fetch.h"

namespace corvane::sub {

class ProgramReader final : public ContentReader {
 public:
  std::unique_ptr<Document> read(std::string_view body) const override;
};

}  // namespace corvane::sub

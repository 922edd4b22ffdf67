#pragma once
// The JSON payload of a vmess link read straight into the fields the vmess
// reader uses, without building a JSON tree.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::link {

// Each field as text: a string trimmed, a number in plain decimal (443.0 is
// "443"), anything else or an absent key "". When a key is repeated the
// last one counts.
struct VMessFields {
  std::string ps;
  std::string add;
  std::string port;
  std::string id;
  std::string aid;
  std::string scy;
  std::string net;
  std::string type;
  std::string host;
  std::string path;
  std::string tls;
  std::string sni;
  std::string alpn;
  std::string fp;
  std::string allowInsecure;
  std::string skipCertVerify;  // "skip-cert-verify"
};

// Accepts what common::parseJson accepts as a JSON object (invalid UTF-8
// and unpaired surrogate escapes read as U+FFFD, nesting up to 512 levels,
// no byte-order mark, no number out of range); nothing for anything else.
std::optional<VMessFields> readVMessFields(std::string_view payload);

}  // namespace corvane::link

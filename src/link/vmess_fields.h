#pragma once
// The JSON payload of a vmess link read straight into the fields the vmess
// reader uses, without building a JSON tree.

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::link {

// Each field as text: a string trimmed, a number in plain decimal (443.0 is
// "443"), anything else or an absent key "". When a key is repeated the
// last one counts.
//
// The texts are views into the payload, which must outlive the fields, or
// into the fields' own storage for the few that had to be decoded (an
// escape, invalid UTF-8, a number written otherwise than in plain decimal).
// Moving keeps them valid; copying would not, so there is none.
class VMessFields {
 public:
  VMessFields() = default;
  VMessFields(VMessFields&&) = default;
  VMessFields& operator=(VMessFields&&) = default;
  VMessFields(const VMessFields&) = delete;
  VMessFields& operator=(const VMessFields&) = delete;

  std::string_view ps;
  std::string_view add;
  std::string_view port;
  std::string_view id;
  std::string_view aid;
  std::string_view scy;
  std::string_view net;
  std::string_view type;
  std::string_view host;
  std::string_view path;
  std::string_view tls;
  std::string_view sni;
  std::string_view alpn;
  std::string_view fp;
  std::string_view allowInsecure;
  std::string_view skipCertVerify;  // "skip-cert-verify"

  // Keeps text with the fields and gives a view of it. The list's nodes
  // never move, so neither does the text.
  std::string_view keep(std::string text) { return kept_.emplace_front(std::move(text)); }

 private:
  std::forward_list<std::string> kept_;
};

// Accepts what common::parseJson accepts as a JSON object (invalid UTF-8
// and unpaired surrogate escapes read as U+FFFD, nesting up to 512 levels,
// no byte-order mark, no number out of range); nothing for anything else.
std::optional<VMessFields> readVMessFields(std::string_view payload);

}  // namespace corvane::link

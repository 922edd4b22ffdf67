#pragma once
// Converting a Clash rule provider (a YAML "payload" list, or plain text with
// one entry a line) into the core's source rule-set document, for rule sets
// that the core cannot read as they were downloaded.

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::clash {

// The compact JSON of {"rules": [...], "version": 2}: one rule object per
// kind that received values (domain, domain_suffix, domain_keyword,
// domain_regex, ip_cidr, process_name, in that order), values in input
// order. Fails for the compiled mrs form and when nothing was recognised.
[[nodiscard]] common::Result<std::string> ProviderToSource(std::string_view bytes);

}  // namespace corvane::clash

#pragma once
// A consistency check of a core configuration document, done before the
// core sees it: unique tags, references that resolve, well-formed logical
// rules, integer ports, and nothing of the program's own outbound keys left.
// Used by the builder's tests, the service's configuration gate and the
// stand-in core.

#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::config {

// The findings, in document order; empty when the document passes. Each
// finding names the place and the problem in plain technical English, like
// the core's own configuration errors; none quotes a secret.
//
// Checked:
//   - tags present and unique among outbounds and endpoints together, among
//     inbounds, among DNS servers and among rule sets;
//   - selector and URL-test members and a selector's default (one of its
//     members), detour (no cycles through detours and group members), rule
//     and final outbounds, DNS server, final and domain_resolver, rule
//     inbound, auth_user (a user of some inbound) and every rule_set tag
//     (declared under route.rule_set) resolve;
//   - logical rules have mode "and" or "or" and a non-empty list of rules
//     that carry no action, outbound or server of their own;
//   - listen_port, server_port, rule ports and mtu are integers in range;
//   - no outbound or endpoint keeps corvane_via, gost or shadowtls, and no
//     wireguard outbound is left in "outbounds".
std::vector<std::string> lintConfig(const common::json& doc);

}  // namespace corvane::config

#pragma once
// Everything one build of a run configuration reads. The application fills
// it from copies of store records; the builder only reads it, and the
// timed-test groups and the lookup watch read it again after the build.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/dns_trace.h"
#include "config/rules.h"
#include "store/policy.h"
#include "store/profiles.h"
#include "store/settings.h"

namespace corvane::config {

// One policy group with its member nodes as the application resolved them.
struct PolicyInput {
  store::Policy Policy{};
  std::vector<store::Profile> Members{};
};

// The account of the local exit-probe inbound.
struct Probe {
  int Port = 0;
  std::string User{};
  std::string Password{};
};

struct Input {
  store::Settings Settings{};
  std::optional<store::Profile> Node{};                // the node the run uses; absent = none
  std::vector<store::Profile> Nodes{};                 // further nodes, so that switching needs no restart
  MemberLookup Member{};                               // chain members by id; may be empty
  std::string ClashAPI{};                              // listen address of the control interface
  std::string Secret{};                                // its bearer secret
  std::string RuleSetDir{};                            // folder of the rule-set files (UTF-8)
  bool SkipMissingRuleSets = false;                    // drop rules whose rule set is missing instead of failing
  std::vector<PolicyInput> Policies{};                 // policy groups that get an outbound
  std::vector<store::Profile> Pinned{};                // nodes named by rule targets
  std::int64_t Main = 0;                               // policy group the main selector starts on; 0 = none
  std::map<std::int64_t, store::GroupDNS> GroupDNS{};  // group id -> the group's own DNS
  std::optional<config::Probe> Probe{};                // absent = no probe inbound
  std::vector<DNSStep>* DNSTrace = nullptr;            // receives the DNS trace when set
};

}  // namespace corvane::config

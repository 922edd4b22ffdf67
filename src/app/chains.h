#pragma once
// Chains as the chain editor saves them: a node of type "chain" whose
// traffic goes through two to eight stored nodes in turn, kept only in
// manual groups. A chain saved with the same hops keeps its results; a
// latency measured in the editor (TestChain) is stored with it.
//
// Operations: SaveChain, ChainsUsing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/profiles.h"
#include "app/tasks.h"
#include "common/error.h"
#include "common/json.h"

namespace corvane::app {

// The exit a measurement in the editor found.
struct ChainExit {
  std::string ip{};
  std::string country{};
};

// What the chain editor sends.
struct ChainInput {
  std::int64_t id = 0;       // 0 for a new chain
  std::int64_t groupId = 0;  // -1 asks for a new manual group
  std::string name{};
  std::vector<std::int64_t> chain{};  // hop node ids, first hop first
  std::int64_t latency = 0;           // ms measured in the editor; 0 for none
  std::optional<ChainExit> exit{};
};
[[nodiscard]] common::Status readValue(const common::json& v, ChainExit& out);
[[nodiscard]] common::Status readValue(const common::json& v, ChainInput& out);

class Chains final : public Component {
 public:
  explicit Chains(App& app);
  ~Chains() override;
  void stop() override;

  [[nodiscard]] common::Result<ProfileView> SaveChain(const ChainInput& in);
  // Names of the chains outside the ids that have one of them as a hop.
  std::vector<std::string> ChainsUsing(const std::vector<std::int64_t>& ids) const;

 private:
  App& app_;
  // Last: the follow-up tasks go first, while everything they use exists.
  Tasks tasks_;
};

}  // namespace corvane::app

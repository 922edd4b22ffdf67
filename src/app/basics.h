#pragma once
// The operations of App itself: the state snapshot, the in-memory log, and
// opening the data folder, the core folder and web addresses.

#include "app/app.h"

namespace corvane::app {

class Basics final : public Component {
 public:
  explicit Basics(App& app);
};

}  // namespace corvane::app

#pragma once
// Saving the settings and what a change sets in motion: the autostart
// entry, the language, the log file, the global hotkeys, the server-region
// look-up, the rule-set files, a restart of the running core or only the
// system proxy. The decision compares the settings read back from the store
// before and after the save.
//
// Operation: SaveSettings (also called by the tray, the hotkeys, the removal
// of a policy group and the backup import).
//
// The parts of the program that own those steps fill in SettingsHooks while
// App is built; an unset hook is a step that does nothing. The log file's
// step is Lifecycle's applyLogFile hook.

#include <functional>

#include "app/app.h"
#include "app/tasks.h"
#include "common/error.h"
#include "store/settings.h"

namespace corvane::app {

struct SettingsHooks {
  // Makes the autostart entry match the settings; logs its own failure.
  std::function<void(const store::Settings&)> applyAutoStart;
  // Registers the settings' global hotkeys.
  std::function<void(const store::Settings&)> applyHotkeys;
  // The server-region look-up of all nodes, not forced; runs on a task of
  // its own.
  std::function<void()> locateServers;
};

class SettingsApply final : public Component {
 public:
  explicit SettingsApply(App& app);
  ~SettingsApply() override;
  void stop() override;

  SettingsHooks& hooks() { return hooks_; }

  // Stores the settings and applies the change. The store's refusal is
  // returned before anything else happens; afterwards "state" is sent
  // whatever the result.
  [[nodiscard]] common::Status SaveSettings(store::Settings s);

 private:
  App& app_;
  SettingsHooks hooks_;
  // Last: the tasks go first, while everything they use still exists.
  Tasks tasks_;
};

// The settings with every field that never reaches the core's configuration
// set to its zero value: two settings with equal core settings run the same
// core.
store::Settings coreSettings(store::Settings s);

}  // namespace corvane::app

// The components of App, built in this order when App is built. A new
// component adds its line here; its constructor registers its operations.
#include "app/app.h"
#include "app/autostart_ops.h"
#include "app/background.h"
#include "app/backup.h"
#include "app/basics.h"
#include "app/chains.h"
#include "app/connection.h"
#include "app/exit_check.h"
#include "app/groups.h"
#include "app/hotkey_actions.h"
#include "app/imports.h"
#include "app/lifecycle.h"
#include "app/monitor.h"
#include "app/node_dns.h"
#include "app/node_tests.h"
#include "app/policies.h"
#include "app/profiles.h"
#include "app/regions.h"
#include "app/route_tester.h"
#include "app/rule_set_files.h"
#include "app/service_ops.h"
#include "app/settings_apply.h"
#include "app/speed_pick.h"
#include "app/subscriptions.h"
#include "app/timed_tests.h"
#include "app/tray.h"
#include "app/tun_exclusions.h"
#include "app/updates.h"
#include "app/warp_nodes.h"
#include "app/window.h"

namespace corvane::app {

void App::installComponents() {
  install<Basics>();
  install<WindowOps>();
  install<Profiles>();
  install<Groups>();
  install<NodeTests>();
  install<Connection>();
  install<PolicyGroups>();  // after Connection: sets its connect hooks
  install<Lifecycle>();
  install<ExitCheck>();
  install<Regions>();
  install<Monitor>();
  install<NodeDnsOps>();
  install<RuleSetFiles>();
  install<SettingsApply>();
  install<RouteTester>();
  install<TunExclusions>();
  // After the regions and the connection they call from their tasks.
  install<Subscriptions>();
  install<Imports>();
  install<Chains>();
  install<ServiceOps>();     // after Connection and Lifecycle: sets their hooks
  install<SpeedPick>();      // after NodeTests: its slot and events
  install<TimedTests>();     // after Connection (sets its connect hooks) and SpeedPick
  install<HotkeyActions>();  // after Lifecycle and SettingsApply: sets their hooks
  install<AutoStartOps>();   // after Lifecycle, SettingsApply and ServiceOps
  install<Tray>();           // after Lifecycle, Connection, NodeTests and HotkeyActions: sets their hooks
  install<WarpNodes>();
  install<Backup>();          // after Lifecycle and SettingsApply, which it calls
  install<Updates>();         // after Lifecycle (sets its hook), Monitor and ServiceOps
  install<BackgroundLoop>();  // after Subscriptions, RuleSetFiles and Updates
}

}  // namespace corvane::app

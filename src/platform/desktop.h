#pragma once
// Facts about the desktop session: when the system started, whether the
// taskbar is up, and whether the user chose the dark theme.

#include <functional>
#include <stop_token>

#include "common/clock.h"
#include "platform/registry.h"

namespace corvane::platform {

// The time of the last boot: now minus the time since boot.
common::SysTime BootTime();

// Whether the taskbar window exists and answers within 1 s. Linux has no
// taskbar to wait for: always true there.
bool TaskbarReady();

// Asks ready (normally TaskbarReady) until it says yes (true), pausing 500 ms
// on clock between tries; false once the limit, fixed at the call, has
// passed before a pause, or when stop is requested.
bool WaitTaskbar(common::Duration limit, common::Clock& clock = common::systemClock(),
                 const std::function<bool()>& ready = TaskbarReady, std::stop_token stop = {});

// True only when AppsUseLightTheme under the current user's
// Themes\Personalize key reads as 0; no key or value means light.
bool SystemDark(Registry& registry = systemRegistry());

}  // namespace corvane::platform

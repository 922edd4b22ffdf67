#pragma once
// The Linux stand-in of the desktop's hotkey table. Linux has no global
// grab the program could use, so the table lives in this process: every
// hotkey queue registers in it, and a combination held by one queue is
// refused to any other (as Windows refuses one held by another program).
// Tests press a combination and read whether it reached its owner.

#include "sys/hotkeys.h"

namespace corvane::sys::standin {

// Delivers a press of the combination to the queue that registered it;
// false when none holds it.
bool pressHotkey(Combo combo);

// While set, waking a hotkey thread fails (as a failed post does).
void failHotkeyWakes(bool fail);

}  // namespace corvane::sys::standin

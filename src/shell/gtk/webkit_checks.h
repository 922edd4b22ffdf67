#pragma once

// What the window and the tray pop-up both ask of a WebKit view: the text of
// a page's message, and a view kept on its own page.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

// The message as text; none when the page sent something else.
std::optional<std::string> scriptText(WebKitJavascriptResult* result);

// Refuses new windows and navigation away from origin; TRUE when it decided.
gboolean keepToOrigin(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, std::string_view origin);

}  // namespace corvane::shell

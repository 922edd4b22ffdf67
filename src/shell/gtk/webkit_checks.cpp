/*
 * Reads the text of a page's script message and decides whether a navigation may go ahead; the two
 * functions are independent and keep no state.
 */
#include "shell/gtk/webkit_checks.h"

#include "common/text.h"

namespace corvane::shell {

std::optional<std::string> scriptText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return std::nullopt;
  // The returned string belongs to the caller, so it is copied and then released with g_free.
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  return message;
}

gboolean keepToOrigin(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, std::string_view origin) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !common::hasPrefix(uri, std::string(origin) + "/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace corvane::shell

#pragma once
// What a subscription's response headers say about it: the title offered
// for the group name and the account figures.

#include <optional>
#include <string>
#include <string_view>

#include "common/http.h"
#include "store/profiles.h"

namespace corvane::sub {

// The title from "profile-title" (plain, or "base64:" and base64 in any of
// the four alphabets), else from the file name of Content-Disposition
// without a subscription-file extension; "" when neither gives one.
std::string Title(const common::http::Headers& headers);

// The figures of a "subscription-userinfo" value ("upload=1; download=2;
// total=3; expire=4"); none for an empty value, zeros for one without
// known keys.
std::optional<store::SubscriptionInfo> parseUserInfo(std::string_view value);

}  // namespace corvane::sub

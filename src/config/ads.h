#pragma once
// Where the ad-blocking step's rule set comes from: the core's published
// category-ads-all list (the built-in choice) or one of the public ad-block
// lists the application downloads by address.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/entry.h"

namespace corvane::store {
struct Settings;
}

namespace corvane::config {

// The rule set of the ad-blocking step for the built-in choice.
inline constexpr std::string_view kBuiltinAdsSet = "geosite-category-ads-all";

struct AdBlockSource {
  std::string_view id{};    // stored in adBlockSource; empty for the built-in list
  std::string_view name{};  // display name
  std::string_view url{};   // the list's rule-set file; empty for the built-in list
  std::string_view note{};  // shown beside the name
};

// Written as {"id","name","url","note"}, none left out.
void writeJson(common::JsonWriter& w, const AdBlockSource& v);

// The choices in the order the picker shows them. The "awavenue" list is a
// source rule set (JSON) that the application compiles after download; the
// others are compiled rule sets.
inline constexpr std::array<AdBlockSource, 6> adBlockSources = {{
    {"", "内置", "", "sing-box 官方的 category-ads-all"},
    {"anti-ad", "anti-AD",
     "https://raw.githubusercontent.com/privacy-protection-tools/anti-AD/master/anti-ad-sing-box.srs",
     "侧重中文网站的广告和跟踪"},
    {"adrules", "AdRules", "https://raw.githubusercontent.com/Cats-Team/AdRules/main/adrules-singbox.srs",
     "综合多个上游列表，规则较多"},
    {"kestrel", "kestrel", "https://raw.githubusercontent.com/kestrel-adblock/kestrel/main/sing-box/kestrel.srs",
     "每 8 小时更新，规则最多"},
    {"kestrel-lite", "kestrel 精简版",
     "https://raw.githubusercontent.com/kestrel-adblock/kestrel/main/sing-box/kestrel-lite.srs", "只含中国网站的域名"},
    {"awavenue", "秋风广告规则",
     "https://raw.githubusercontent.com/TG-Twilight/AWAvenue-Ads-Rule/main/Filters/AWAvenue-Ads-Rule-Singbox.json",
     "AWAvenue，规则精简，误拦少"},
}};

// The address of the chosen list (the first row with a non-empty id equal to
// adBlockSource), or empty for the built-in list.
std::string adBlockURL(const store::Settings& s);
// The rule set of the ad-blocking step: the chosen list's URLRuleSetTag, or
// kBuiltinAdsSet.
std::string adsSet(const store::Settings& s);
// The chosen downloadable list's tag, or empty for the built-in list.
std::string AdBlockTag(const store::Settings& s);

// An ad-blocking step whose only rule set is a "url-" list without a file in
// dir (UTF-8) uses kBuiltinAdsSet instead until the list is downloaded. Only
// existence is tested; an empty file is reported later as missing.
void withAdsFallback(std::vector<Entry>& entries, std::string_view dir);

}  // namespace corvane::config

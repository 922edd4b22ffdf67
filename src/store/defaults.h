#pragma once
// Built-in addresses and lists of the settings. Stored settings are compared
// against several of these (the migrations recognise former defaults, the
// page recognises the built-in DNS address), so a value here must never
// change once released; add a new constant and a migration instead.

#include <array>
#include <string_view>

namespace corvane::store {

// DNS-over-HTTPS resolvers reached by address, so that resolving them needs
// no other resolver: Cloudflare for proxied names, AliDNS for direct ones.
inline constexpr std::string_view kDefaultRemoteDns = "https://1.1.1.1/dns-query";
inline constexpr std::string_view kDefaultDirectDns = "https://223.5.5.5/dns-query";
// The plain-DNS form of the direct resolver that older versions stored.
inline constexpr std::string_view kLegacyDirectDnsAddress = "223.5.5.5";

// Latency test endpoints answering 204 No Content.
inline constexpr std::string_view kDefaultTestUrl = "https://cp.cloudflare.com/generate_204";
inline constexpr std::string_view kFormerTestUrl = "http://www.gstatic.com/generate_204";

inline constexpr std::string_view kDefaultSubUserAgent = "clash-verge/v2.4.2 Corvane (mihomo compatible)";
// The User-Agent older versions stored: "Corvane/" + version + this.
inline constexpr std::string_view kLegacySubUserAgentPrefix = "Corvane/";
inline constexpr std::string_view kLegacySubUserAgentSuffix = " (sing-box; ClashMeta compatible)";

// Names that keep real addresses with fake-IP on: Windows connectivity
// checks, local names, time services, STUN and game-console networks, whose
// clients break on addresses from the fake range.
inline constexpr std::string_view kDefaultFakeIpExclude =
    "msftconnecttest.com\n"
    "msftncsi.com\n"
    "lan\n"
    "local\n"
    "localhost\n"
    "home.arpa\n"
    "time.windows.com\n"
    "pool.ntp.org\n"
    "stun.l.google.com\n"
    "xboxlive.com\n"
    "playstation.net\n"
    "nintendo.net";

// Domain suffixes of Steam's content servers and of its download mirrors in
// mainland China. Also the suffixes of the built-in "games" scene.
inline constexpr std::array<std::string_view, 15> kSteamDownloadSuffixes = {
    "steamcontent.com",
    "steampipe.akamaized.net",
    "steampipe-kr.akamaized.net",
    "steampipe-partner.akamaized.net",
    "client-download.steampowered.com",
    "content.steamchina.com",
    "dl.steam.clngaa.com",
    "dl.steam.ksyna.com",
    "st.dl.bscstorage.net",
    "st.dl.eccdnx.com",
    "st.dl.pinyuncloud.com",
    "steampipe.steamcontent.tnkjmec.com",
    "steampowered.com.8686c.com",
    "xz.pphimalayanrt.com",
    "lv.queniujq.cn",
};

// Domain suffixes of Steam's store, community, chat, API, broadcast and
// mobile hosts and of their content-delivery hosts.
inline constexpr std::array<std::string_view, 20> kSteamStoreSuffixes = {
    "steampowered.com",
    "api.steampowered.com",
    "steamcommunity.com",
    "steamgames.com",
    "steamstatic.com",
    "steamusercontent.com",
    "steam-chat.com",
    "steamserver.net",
    "steamstat.us",
    "s.team",
    "steam.tv",
    "steamdeck.com",
    "valvesoftware.com",
    "steamcdn-a.akamaihd.net",
    "steamcommunity-a.akamaihd.net",
    "steamstore-a.akamaihd.net",
    "steamuserimages-a.akamaihd.net",
    "steamusercontent-a.akamaihd.net",
    "steamvideo-a.akamaihd.net",
    "steambroadcast.akamaized.net",
};

}  // namespace corvane::store

// The web remote's values in the settings store: its port, the HTTPS files and the
// extra host names it answers to.
#pragma once

#include "model/settings_store.h"

#include <string>

namespace x10 {

struct WebSettings {
    int httpPort = 6080;           // 0: the web remote is off
    std::string httpsCertificate;  // PEM files; with both set the port serves HTTPS only
    std::string httpsKey;
    std::string allowedHosts;      // comma-separated names the Host header may carry

    bool Https() const { return !httpsCertificate.empty() && !httpsKey.empty(); }
    bool operator==(const WebSettings&) const = default;
};

// How the log tells that HttpPort is 0, whoever finds it so.
inline constexpr const char* kWebRemoteLogTitle = "  HTTP";
inline constexpr const char* kWebRemoteOff = "Web remote off (HttpPort = 0)";

// The values that exist in the store, defaults for the others.
WebSettings LoadWebSettings(const SettingsStore& store);
// Writes all four; the caller commits.
void SaveWebSettings(SettingsStore& store, const WebSettings& web);

}  // namespace x10

// The input of one local run, built by the controller from the session configuration.
#pragma once

#include <chrono>
#include <string>

namespace tw::app {

struct ProbeRequest {
    std::string target;  // host text, or for `http` the normalised URL
    int port = 0;
    std::string profileId;
    std::chrono::milliseconds interval{300};
    std::chrono::milliseconds timeout{1000};
    int packetSize = 128;
    std::string echoToken;
    std::string dnsName;     // trimmed
    std::string payloadHex;  // trimmed
    std::string expectHex;   // trimmed
    bool allowIPv4 = true;
    bool allowIPv6 = true;
    // HTTP settings of the `http` profile.
    std::string version = "auto";
    std::string resolve;  // trimmed
    std::string method = "GET";
    std::string body;
    std::string referer;
    std::string userAgent;
    std::string cookies;
    int maxRedirects = 5;
};

}  // namespace tw::app

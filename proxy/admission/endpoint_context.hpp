// What every connection's steps before its session share: the settings, the registry and the
// limits that admit it, and how the bridge names itself in its log.
#pragma once

#include <chrono>
#include <string>

#include "proxy/admission/handshake_limits.hpp"
#include "proxy/admission/session_limits.hpp"
#include "proxy/admission/tls_context.hpp"
#include "proxy/process/registry.hpp"
#include "proxy/resume/resume_settings.hpp"
#include "proxy/settings.hpp"

namespace proxy {

// The longest a connection may take over its PROXY header, TLS handshake and upgrade request.
inline constexpr std::chrono::seconds UPGRADE_TIME_LIMIT{30};

struct EndpointContext {
    const Settings& settings;
    ConnectionRegistry& registry;  // every connection: sessions and upgrades in progress
    AddressLimits& perAddress;
    HandshakeLimits& handshakes;
    unsigned long maxSessions = 0;     // most sessions, handshakes not counted
    unsigned long maxConnections = 0;  // most entries of the registry: what the descriptors hold
    std::string wsUrl;  // as the WebSocket success line names it: ws://localhost:PORT
    const TlsSetting* tls = nullptr;  // non-null: clients speak TLS (wss://)
    ResumeSettings* resume = nullptr;  // non-null: clients may ask to resume their sessions
};

}  // namespace proxy

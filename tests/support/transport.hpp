// The two ways a client may reach a WebSocket server, for tests that run over both: one
// TEST_P over INSTANTIATE_TEST_SUITE_P(..., bothTransports(), transportName) shows as two tests
// whose names end in /Plain and /Tls.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace testsupport {

enum class Transport { Plain, Tls };

inline auto bothTransports() { return ::testing::Values(Transport::Plain, Transport::Tls); }

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Tls ? "Tls" : "Plain";
}

// For gtest's messages: "where GetParam() = Tls".
inline void PrintTo(Transport t, std::ostream* out) {
    *out << (t == Transport::Tls ? "Tls" : "Plain");
}

}  // namespace testsupport

// What the admin listener lets strangers hold: a bounded number of connections, idle ones closed
// to make room, so that a flood of idle connections leaves health checks answered; and a listener
// on a non-loopback address named as such at start.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <dirent.h>

#include <string>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(AdminLimits, IdleConnectionsBeyondTheCapMakeRoomAndHealthChecksAreAnswered) {
    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    const std::size_t before = openDescriptors(bridge.process().pid());
    asio::io_context ioc;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 200; ++i) {
        idle.emplace_back(ioc);
        boost::system::error_code ec;
        idle.back().connect({asio::ip::address_v4::loopback(), bridge.adminPort()}, ec);
        ASSERT_FALSE(ec) << i << ": " << ec.message();
    }
    for (int i = 0; i < 5; ++i) {
        const auto [res, err] = testsupport::httpGet(bridge.adminPort(), "/healthz", 2s);
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(res.status, 200);
    }
    // The idle connections hold no more than the cap's descriptors, whatever their number.
    EXPECT_LE(openDescriptors(bridge.process().pid()), before + 40);
}

TEST(AdminLimits, AListenerOffLoopbackIsNamedInTheStartLine) {
    // Port 0: the kernel picks one that is free on every address, where a port found free on
    // loopback may be another test's by the time the bridge binds it on all of them.
    Bridge bridge({.args = {"--admin-listen", "0.0.0.0:0"}});
    ASSERT_TRUE(ok(bridge.start()));
    const auto at = bridge.waitForMessage("listening on ", 0, WAIT);
    ASSERT_TRUE(at);
    const std::string start = bridge.messages()[*at];
    const std::size_t admin = start.find("admin 0.0.0.0:");
    ASSERT_NE(admin, std::string::npos) << start;
    const std::size_t port = admin + std::string("admin 0.0.0.0:").size();
    const std::size_t digits = start.find_first_not_of("0123456789", port);
    EXPECT_GT(digits, port) << "the port the admin listener got: " << start;
    const std::string warning = " (not loopback: reachable from the network)";
    EXPECT_EQ(start.compare(digits, warning.size(), warning), 0) << start;

    Bridge loopback({.admin = true});
    ASSERT_TRUE(ok(loopback.start()));
    const auto line = loopback.waitForMessage("listening on ", 0, WAIT);
    ASSERT_TRUE(line);
    EXPECT_EQ(loopback.messages()[*line].find("not loopback"), std::string::npos);
}

}  // namespace
}  // namespace integration

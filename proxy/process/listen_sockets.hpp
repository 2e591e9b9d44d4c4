// The bridge's listening sockets: opened from a listen address, or taken over from the process
// that started this one (a hand-over passes them as LISTEN_FDS, each named for its listener). A
// socket taken over has never been closed, so no connection that reached it meanwhile is lost.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "proxy/net_names.hpp"
#include "proxy/settings.hpp"

namespace proxy {

// What each passed socket is for, in LISTEN_FDNAMES.
inline constexpr const char* CLIENT_LISTENER = "listen";
inline constexpr const char* ADMIN_LISTENER = "admin";

// The listening sockets this process was given at its start. Taken from the environment once;
// the ones no listener claims are closed by closeUnclaimed().
class PassedSockets {
public:
    // Reads LISTEN_FDS and LISTEN_FDNAMES, and clears them from the environment.
    static PassedSockets fromEnvironment();

    // A passed socket named `name` listening on `where` (any port when its port is 0), or -1.
    int claim(const char* name, const tcp::endpoint& where);
    std::size_t claimed() const { return claimed_; }
    void closeUnclaimed();

private:
    struct Passed {
        int fd;
        std::string name;
    };
    std::vector<Passed> passed_;
    std::size_t claimed_ = 0;
};

// The addresses `listen` stands for: every interface (one dual-stack socket where the system
// allows, else IPv4) for an empty host, the address of a literal, every address a name resolves
// to. Empty with `error` set when a name does not resolve.
std::vector<tcp::endpoint> listenEndpoints(net::io_context& ioc, const HostPort& listen,
                                           std::string& error);

// Opens a listener for each address of `listen` (a passed socket where there is one), on `ioc`.
// Every address must open, but an address of a name that this machine does not have
// (localhost's ::1 without IPv6): that one is left out while another opens. False with `error`
// saying which address failed.
bool openListeners(net::io_context& ioc, const HostPort& listen, bool reusePort,
                   PassedSockets& passed, const char* name, std::vector<tcp::acceptor>& out,
                   std::string& error);

// "127.0.0.1:8000", "127.0.0.1:8000 and [::1]:8000": what the listeners are bound to.
std::string listenersText(const std::vector<tcp::acceptor>& listeners);

}  // namespace proxy

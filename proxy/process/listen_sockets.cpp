/*
 * Turns a configured address into listening acceptors, adopting sockets that were passed to the
 * process where they fit and binding the others. openListeners() gets its candidates from
 * listenEndpoints(), asks PassedSockets::claim() for each, and falls back to bindListener().
 * PassedSockets::fromEnvironment() comes before the first claim, and closeUnclaimed() after the
 * last, since it closes whatever is left.
 */
#include "proxy/process/listen_sockets.hpp"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cstdlib>

#include "proxy/socket_option.hpp"

namespace proxy {
namespace {

// Accepts only a stream socket that is already listening, of either IP family; an error from
// sd_is_socket counts as no.
bool listensOn(int fd, const tcp::endpoint& where) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) return false;
    tcp::endpoint bound;
    socklen_t size = static_cast<socklen_t>(bound.capacity());
    if (::getsockname(fd, bound.data(), &size) != 0) return false;
    bound.resize(size);
    return bound.address() == where.address() && (where.port() == 0 || bound.port() == where.port());
}

// Opens, configures, binds and listens; false with `ec` at the first step that fails.
bool bindListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                  bool reusePort, boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (acceptor.open(endpoint.protocol(), ec)) return false;
    acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    if (reusePort) {
        // Unlike the other options, this one must take effect: a listener without it could not
        // share its port with another process.
        acceptor.set_option(IntegerOption<SOL_SOCKET, SO_REUSEPORT>(1), ec);
        if (ec) return false;
    }
    // Has to come before bind. If the system refuses, the socket keeps its default and the
    // listener still opens.
    if (dualStack) acceptor.set_option(net::ip::v6_only(false), ignored);
    if (acceptor.bind(endpoint, ec)) return false;
    if (acceptor.listen(net::socket_base::max_listen_connections, ec)) return false;
    return true;
}

std::string endpointText(const tcp::endpoint& e) {
    return HostPort{e.address().to_string(), e.port()}.text();
}

}  // namespace

PassedSockets PassedSockets::fromEnvironment() {
    PassedSockets p;
    char** names = nullptr;
    // The 1 removes the LISTEN_ variables, so processes started later do not see them and a second
    // call finds nothing. With no sockets or an error `n` is not positive and the loops are
    // skipped.
    const int n = sd_listen_fds_with_names(1, &names);
    for (int i = 0; i < n; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        p.passed_.push_back({fd, names != nullptr && names[i] != nullptr ? names[i] : ""});
    }
    if (names != nullptr) {
        for (int i = 0; i < n; ++i) std::free(names[i]);
        std::free(names);
    }
    return p;
}

int PassedSockets::claim(const char* name, const tcp::endpoint& where) {
    for (Passed& p : passed_) {
        // The address tells apart several sockets of the same name. A claimed entry becomes -1, so
        // it is handed out once and the caller owns the descriptor from then on.
        if (p.fd >= 0 && p.name == name && listensOn(p.fd, where)) {
            ++claimed_;
            return std::exchange(p.fd, -1);
        }
    }
    return -1;
}

// A listening socket left open here would go on queueing connections that this process never
// accepts.
void PassedSockets::closeUnclaimed() {
    for (Passed& p : passed_) {
        if (p.fd >= 0) ::close(std::exchange(p.fd, -1));
    }
}

std::vector<tcp::endpoint> listenEndpoints(net::io_context& ioc, const HostPort& listen,
                                           std::string& error) {
    if (listen.host.empty()) {
        // The order matters: openListeners() stops at the first that opens, and the IPv6 one can
        // take IPv4 clients as well.
        return {tcp::endpoint(tcp::v6(), listen.port), tcp::endpoint(tcp::v4(), listen.port)};
    }
    boost::system::error_code ec;
    const auto address = net::ip::make_address(listen.host, ec);
    if (!ec) return {tcp::endpoint(address, listen.port)};
    tcp::resolver resolver(ioc);
    // Not limited to the families configured on the machine: that leaves out localhost's ::1
    // where IPv6 has only a loopback address; an address the machine lacks is skipped at bind.
    const auto results =
        resolver.resolve(listen.host, std::to_string(listen.port), tcp::resolver::passive, ec);
    if (ec) {
        error = listen.text() + ": " + ec.message();
        return {};
    }
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) {
        // A resolver can name the same endpoint more than once, and each entry left in would be
        // opened as a listener of its own.
        if (std::find(out.begin(), out.end(), r.endpoint()) == out.end()) out.push_back(r.endpoint());
    }
    if (out.empty()) error = listen.text() + ": no address";
    return out;
}

bool openListeners(net::io_context& ioc, const HostPort& listen, bool reusePort,
                   PassedSockets& passed, const char* name, std::vector<tcp::acceptor>& out,
                   std::string& error) {
    const std::vector<tcp::endpoint> endpoints = listenEndpoints(ioc, listen, error);
    if (endpoints.empty()) return false;
    // Every interface is the first of its candidates that opens: IPv6 and IPv4 on one socket
    // where the system allows, IPv4 alone where it has no IPv6.
    const bool firstWins = listen.host.empty();
    std::string skipped;
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::acceptor acceptor(ioc);
        boost::system::error_code ec;
        // On success the acceptor owns the descriptor. If assign fails, it is closed and the
        // endpoint is bound afresh.
        if (const int fd = passed.claim(name, endpoint); fd >= 0) {
            acceptor.assign(endpoint.protocol(), fd, ec);
            if (!ec) {
                out.push_back(std::move(acceptor));
                if (firstWins) return true;
                continue;
            }
            ::close(fd);
        }
        if (bindListener(acceptor, endpoint, firstWins && endpoint.address().is_v6(), reusePort,
                         ec)) {
            out.push_back(std::move(acceptor));
            if (firstWins) return true;
            continue;
        }
        // For a named host, an address the machine lacks is passed over: localhost without ::1
        // still opens on 127.0.0.1. Another error, such as a port in use, ends the call, so the
        // bridge does not start on only some of its addresses.
        const bool absentAddress = ec == std::errc::address_not_available ||
                                   ec == net::error::address_family_not_supported;
        if (!(firstWins || absentAddress)) {
            error = endpointText(endpoint) + ": " + ec.message();
            return false;
        }
        // The first reason is kept, so when no candidate opens, the error is about the preferred
        // one.
        if (skipped.empty()) skipped = endpointText(endpoint) + ": " + ec.message();
    }
    // Success is judged by what `out` holds, so it should be empty when passed in.
    if (out.empty()) error = skipped.empty() ? listen.text() + ": no address" : skipped;
    return !out.empty();
}

std::string listenersText(const std::vector<tcp::acceptor>& listeners) {
    std::string text;
    for (const tcp::acceptor& a : listeners) {
        boost::system::error_code ec;
        const tcp::endpoint e = a.local_endpoint(ec);
        if (!text.empty()) text += " and ";
        text += ec ? "?" : endpointText(e);
    }
    return text;
}

}  // namespace proxy

#include "proxy/admission/reads_only.hpp"

#include <unistd.h>

namespace proxy {

void watchForReadsOnly(Socket& socket) {
    beast::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return;
    const Socket::native_handle_type fd = socket.release(ec);
    if (ec) return;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);  // the session fails at its first read, as with a broken connection
}

}  // namespace proxy

#include "proxy/session/handed_session.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

namespace proxy {

HandedSession::~HandedSession() {
    if (serverSocket >= 0) ::close(serverSocket);
}

void answerClaim(ClaimReply reply, ClaimResult result) {
    const net::any_io_executor loop = reply.loop;
    net::post(loop, [handler = std::move(reply.handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
    });
}

}  // namespace proxy

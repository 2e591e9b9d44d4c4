#include "proxy/resume/resume_messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace proxy {

std::string greetingMessage(std::string_view token, std::chrono::milliseconds window,
                            std::string_view instance) {
    boost::json::object o;
    o["resume"] = token;
    o["window_ms"] = window.count();
    if (!instance.empty()) o["bridge"] = instance;
    return boost::json::serialize(o);
}

std::string resumedMessage(std::uint64_t received, std::string_view token) {
    boost::json::object o;
    o["resumed"] = true;
    o["received"] = received;
    o["resume"] = token;
    return boost::json::serialize(o);
}

std::optional<ResumeRequest> parseResumeRequest(std::string_view text) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const boost::json::object& o = v.get_object();
    const boost::json::value* token = o.if_contains("resume");
    const boost::json::value* received = o.if_contains("received");
    if (token == nullptr || !token->is_string() || received == nullptr) return std::nullopt;
    ResumeRequest r{std::string(token->get_string()), 0};
    if (received->is_uint64()) {
        r.received = received->get_uint64();
    } else if (received->is_int64() && received->get_int64() >= 0) {
        r.received = static_cast<std::uint64_t>(received->get_int64());
    } else if (received->is_double()) {
        // A count written as 3.0 is still a count; 3.5 and -0.5 are not.
        const double d = received->get_double();
        if (!(d >= 0 && d <= 9007199254740992.0) || d != static_cast<double>(static_cast<std::uint64_t>(d))) {
            return std::nullopt;
        }
        r.received = static_cast<std::uint64_t>(d);
    } else {
        return std::nullopt;
    }
    return r;
}

}  // namespace proxy

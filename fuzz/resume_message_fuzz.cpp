// Arbitrary bytes as a client's first text message on a connection that resumes, and as the
// token it names. What must hold:
//   - a message read as a resume, written again from what was read, reads back the same;
//   - a token read from a text spells that very text again: no two spellings name one token;
//   - a token's spelling reads back as the same token.
#include <boost/json/src.hpp>  // Boost.JSON's sources, for this target alone

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/resume/resume_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto request = proxy::parseResumeRequest(text)) {
        boost::json::object o;
        o["resume"] = request->token;
        o["received"] = request->received;
        const auto again = proxy::parseResumeRequest(boost::json::serialize(o));
        FUZZ_CHECK(again.has_value(), "a resume written again reads as one");
        FUZZ_CHECK(again->token == request->token, "the token reads back the same");
        FUZZ_CHECK(again->received == request->received, "the count reads back the same");
    }
    if (const auto token = proxy::ResumeToken::parse(text)) {
        FUZZ_CHECK(token->text() == text, "a token has one spelling");
        const auto again = proxy::ResumeToken::parse(token->text());
        FUZZ_CHECK(again && again->id() == token->id() && again->sameSecret(*token),
                   "a token's spelling reads back as the token");
    }
    return 0;
}

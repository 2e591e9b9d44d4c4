// The parts of resuming that need no connection: the token, the client's resume message, what
// the bridge keeps of what it sent, and the table of seats.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proxy/resume/replay_buffer.hpp"
#include "proxy/resume/resume_messages.hpp"
#include "proxy/resume/resume_token.hpp"
#include "proxy/resume/seat_table.hpp"

namespace {

using proxy::ReplayBuffer;
using proxy::ResumeToken;
using proxy::SeatTable;
using transform::Bytes;

constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The same token with its last character changed: that character holds bits of the secret
// alone, so the id stays.
std::string otherSecret(std::string text) {
    text.back() = text.back() == 'A' ? 'B' : 'A';
    return text;
}

TEST(ResumeToken, AFreshTokenIsSpelledInAUrlSafeAlphabetAndReadsBackAsItself) {
    const std::optional<ResumeToken> t = ResumeToken::fresh();
    ASSERT_TRUE(t);
    const std::string text = t->text();
    EXPECT_EQ(text.size(), ResumeToken::TEXT_SIZE);
    EXPECT_EQ(text.find_first_not_of(ALPHABET), std::string::npos) << text;
    const std::optional<ResumeToken> back = ResumeToken::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id(), t->id());
    EXPECT_TRUE(back->sameSecret(*t));
    EXPECT_EQ(back->text(), text);
}

TEST(ResumeToken, AnySpellingOfThirtyTwoCharactersOfTheAlphabetIsATokenSpelledSo) {
    for (const std::string text :
         {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "________________________________",
          "abcdefghijklmnopqrstuvwxyz012-_9"}) {
        const std::optional<ResumeToken> t = ResumeToken::parse(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(t->text(), text);
    }
    const ResumeToken t = *ResumeToken::fresh();
    const std::optional<ResumeToken> changed = ResumeToken::parse(otherSecret(t.text()));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->id(), t.id());
    EXPECT_FALSE(changed->sameSecret(t));
}

TEST(ResumeToken, ParseRefusesAWrongLengthOrACharacterOutsideTheAlphabet) {
    const std::string good = ResumeToken::fresh()->text();
    const auto with = [&](std::size_t at, char c) {
        std::string t = good;
        t[at] = c;
        return t;
    };
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"one short", good.substr(1)},
        {"one too many", good + "A"},
        {"padded", good.substr(0, 31) + "="},
        {"standard base64's +", with(5, '+')},
        {"standard base64's /", with(0, '/')},
        {"a space", with(31, ' ')},
        {"a NUL", with(12, '\0')},
        {"a byte beyond ASCII", with(20, '\xC3')},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(ResumeToken::parse(text)) << name;
    }
}

TEST(ResumeToken, FreshTokensDiffer) {
    std::set<std::string> texts;
    std::set<std::uint64_t> ids;
    constexpr int N = 1000;
    for (int i = 0; i < N; ++i) {
        const ResumeToken t = *ResumeToken::fresh();
        texts.insert(t.text());
        ids.insert(t.id());
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(N));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(N));
}

TEST(ResumeRequest, OnlyAnObjectWithAStringTokenAndAWholeCountFromZeroIsAResume) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> received;  // none: not a resume
    };
    const std::vector<Case> cases = {
        {"valid", R"({"resume":"T","received":3})", 3},
        {"members in another order", R"({"received":3,"resume":"T"})", 3},
        {"extra members left alone", R"({"resume":"T","received":3,"bridge":"x","v":[1]})", 3},
        {"zero", R"({"resume":"T","received":0})", 0},
        {"the largest count", R"({"resume":"T","received":18446744073709551615})",
         18446744073709551615u},
        {"a whole number written as a fraction", R"({"resume":"T","received":3.0})", 3},
        {"a whole number with an exponent", R"({"resume":"T","received":1e3})", 1000},
        {"negative", R"({"resume":"T","received":-1})", std::nullopt},
        {"negative zero and a half", R"({"resume":"T","received":-0.5})", std::nullopt},
        {"fractional", R"({"resume":"T","received":1.5})", std::nullopt},
        {"beyond any count", R"({"resume":"T","received":18446744073709551616})", std::nullopt},
        {"far beyond any count", R"({"resume":"T","received":1e300})", std::nullopt},
        {"an array", R"(["T",3])", std::nullopt},
        {"a string", R"("T")", std::nullopt},
        {"a number", "3", std::nullopt},
        {"null", "null", std::nullopt},
        {"empty", "", std::nullopt},
        {"not JSON", "resume T 3", std::nullopt},
        {"an object cut short", R"({"resume":"T","received":3)", std::nullopt},
        {"no count", R"({"resume":"T"})", std::nullopt},
        {"no token", R"({"received":3})", std::nullopt},
        {"the token a number", R"({"resume":7,"received":3})", std::nullopt},
        {"the token null", R"({"resume":null,"received":3})", std::nullopt},
        {"the count a string", R"({"resume":"T","received":"3"})", std::nullopt},
        {"the count true", R"({"resume":"T","received":true})", std::nullopt},
        {"the count null", R"({"resume":"T","received":null})", std::nullopt},
        {"the count an object", R"({"resume":"T","received":{"n":3}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<proxy::ResumeRequest> r = proxy::parseResumeRequest(c.text);
        ASSERT_EQ(r.has_value(), c.received.has_value());
        if (!r) continue;
        EXPECT_EQ(r->token, "T");
        EXPECT_EQ(r->received, *c.received);
    }
}

TEST(ResumeMessages, TheBridgesMessagesAreOneJsonObjectEach) {
    using namespace std::chrono_literals;
    EXPECT_EQ(boost::json::parse(proxy::greetingMessage("TOK", 30s, "")),
              boost::json::parse(R"({"resume":"TOK","window_ms":30000})"));
    EXPECT_EQ(boost::json::parse(proxy::greetingMessage("TOK", 1500ms, "eu-1")),
              boost::json::parse(R"({"resume":"TOK","window_ms":1500,"bridge":"eu-1"})"));
    EXPECT_EQ(boost::json::parse(proxy::resumedMessage(42, "NEW")),
              boost::json::parse(R"({"resumed":true,"received":42,"resume":"NEW"})"));
}

Bytes message(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

TEST(ReplayBuffer, TheOldestFallOutOnceTheBudgetIsExceededAndAreThenNoLongerServed) {
    ReplayBuffer b(10);
    b.sent(message(4, 1));
    b.sent(message(4, 2));
    EXPECT_EQ(b.bytes(), 8u);
    EXPECT_EQ(b.size(), 2u);
    b.sent(message(4, 3));  // 12 > 10: message 1 goes
    EXPECT_EQ(b.sentCount(), 3u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b.bytes(), 8u);

    struct Serve {
        std::uint64_t received;
        bool served;
    };
    for (const Serve s : {Serve{0, false}, Serve{1, true}, Serve{2, true}, Serve{3, true},
                          Serve{4, false}, Serve{UINT64_MAX, false}}) {
        EXPECT_EQ(b.canServe(s.received), s.served) << "received " << s.received;
    }

    // One message larger than the whole budget is not kept at all.
    b.sent(message(11, 4));
    EXPECT_EQ(b.sentCount(), 4u);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_FALSE(b.canServe(3));
    EXPECT_TRUE(b.canServe(4));
}

TEST(ReplayBuffer, AcknowledgingHandsBackWhatTheClientMissedInOrderAndCountsThemOnce) {
    ReplayBuffer b(100);
    for (std::uint8_t i = 1; i <= 5; ++i) b.sent(message(i, i));
    ASSERT_TRUE(b.canServe(2));
    const std::vector<Bytes> missed = b.acknowledge(2);
    ASSERT_EQ(missed.size(), 3u);
    for (std::size_t i = 0; i < missed.size(); ++i) {
        EXPECT_EQ(missed[i], message(i + 3, static_cast<std::uint8_t>(i + 3)));
    }
    // What the client missed is sent again: the count goes on from what it has, not beyond.
    EXPECT_EQ(b.sentCount(), 2u);
    EXPECT_EQ(b.bytes(), 0u);
    for (const Bytes& m : missed) b.sent(m);
    EXPECT_EQ(b.sentCount(), 5u);
    EXPECT_EQ(b.bytes(), 3u + 4u + 5u);
    EXPECT_FALSE(b.canServe(1));
    EXPECT_TRUE(b.canServe(2));

    // A client that has everything misses nothing.
    EXPECT_TRUE(b.acknowledge(5).empty());
    EXPECT_EQ(b.sentCount(), 5u);
    EXPECT_TRUE(b.canServe(5));
}

class Seats : public ::testing::Test {
protected:
    boost::asio::io_context ioc;
    SeatTable table;
};

TEST_F(Seats, ATokenClaimsItsSeatOnce) {
    auto seat = table.open(ioc.get_executor(), nullptr);
    auto other = table.open(ioc.get_executor(), nullptr);
    ASSERT_TRUE(seat && other);
    EXPECT_NE(seat->token.text(), other->token.text());
    EXPECT_EQ(table.size(), 2u);

    const ResumeToken presented = *ResumeToken::parse(seat->token.text());
    EXPECT_EQ(table.claim(presented), seat);
    EXPECT_EQ(table.claim(presented), nullptr) << "used";
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.claim(*ResumeToken::parse(other->token.text())), other);
}

TEST_F(Seats, AWrongSecretClaimsNothingAndLeavesTheSeat) {
    auto seat = table.open(ioc.get_executor(), nullptr);
    ASSERT_TRUE(seat);
    const ResumeToken wrong = *ResumeToken::parse(otherSecret(seat->token.text()));
    ASSERT_EQ(wrong.id(), seat->token.id());
    EXPECT_EQ(table.claim(wrong), nullptr);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.claim(*ResumeToken::parse(seat->token.text())), seat);
}

TEST_F(Seats, AClosedSeatIsGoneAndClosingOneAlreadyTakenTouchesNoOther) {
    auto closed = table.open(ioc.get_executor(), nullptr);
    auto claimed = table.open(ioc.get_executor(), nullptr);
    auto kept = table.open(ioc.get_executor(), nullptr);
    ASSERT_TRUE(closed && claimed && kept);
    table.close(*closed);
    EXPECT_EQ(table.claim(*ResumeToken::parse(closed->token.text())), nullptr);
    ASSERT_EQ(table.claim(*ResumeToken::parse(claimed->token.text())), claimed);
    table.close(*claimed);  // its session ends after the claim took it: nothing to do
    table.close(*closed);   // twice
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.claim(*ResumeToken::parse(kept->token.text())), kept);
}

}  // namespace

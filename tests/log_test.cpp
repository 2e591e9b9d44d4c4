/*
 * These tests pin down the exact text that formatLogLine and quotedForLog produce, and the ids
 * that LogContext hands out. The JSON cases format a line with the fixed time WHEN, parse it back
 * through parsesAsOneObject and compare fields with stringField, so they judge what a log reader
 * would receive and not just the raw bytes. The text cases strip the time stamp and compare the
 * rest literally. Contexts come from LogContext::next(), so expected tags are built from the id at
 * hand and never from a fixed number.
 */
#include "proxy/log.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using proxy::formatLogLine;
using proxy::LogContext;
using proxy::LogFormat;
using proxy::LogLevel;
using proxy::LogLine;
using proxy::quotedForLog;
using proxy::SessionEndFields;
using namespace std::chrono_literals;
using namespace std::string_literals;

// 2026-12-21 09:00:00.123 UTC.
const std::chrono::system_clock::time_point WHEN =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + 9h + 123ms;

// The JSON line parsed (Boost.JSON's parser insists on valid UTF-8), or a failure that shows it.
::testing::AssertionResult parsesAsOneObject(const std::string& line, boost::json::object& out) {
    // The empty check has to come first, as back() on an empty string is undefined. find() gives
    // the first newline, so requiring it at the last index rules out a second one anywhere before
    // it: "a\nb\n" fails with 1 against 3.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
        return ::testing::AssertionFailure() << "not one line: " << line;
    }
    // With an error code, a syntax error is reported through ec instead of thrown, so the failure
    // can show the offending line.
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec) return ::testing::AssertionFailure() << ec.message() << ": " << line;
    if (!v.is_object()) return ::testing::AssertionFailure() << "not an object: " << line;
    // The caller's object is replaced only on success; after a failure it keeps what it held.
    out = std::move(v.as_object());
    return ::testing::AssertionSuccess();
}

// An absent key and a value that is not a string both give "(missing)", so a wrong line fails the
// comparison readably instead of throwing.
std::string stringField(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "(missing)";
}

TEST(JsonLogLine, EveryMessageComesBackFromTheParsedLineAndNoRawControlByteIsWritten) {
    struct Case {
        const char* name;
        std::string message;
        std::string parsed;  // what a JSON parser reads back
    };
    // Invalid UTF-8 costs one U+FFFD (EF BF BD) per rejected byte, not one per broken sequence:
    // the three bytes ED A0 80 come back as three of them, while valid characters next to a bad
    // byte survive. The s suffix keeps the text after an embedded NUL, which a plain literal would
    // lose, and "\xFF" "b" is split because the hex escape would otherwise take in the b.
    const Case cases[] = {
        {"plain text", "Websocket closed", "Websocket closed"},
        {"quotes", R"(chat "hello" and "" )", R"(chat "hello" and "" )"},
        {"backslashes", R"(C:\games\ and \" and \\)", R"(C:\games\ and \" and \\)"},
        {"a forged line", "x\n2026/12/21 09:00:00 ws_proxy.cpp:62: [s1] Websocket closed",
         "x\n2026/12/21 09:00:00 ws_proxy.cpp:62: [s1] Websocket closed"},
        {"control characters", "nul\0 tab\t cr\r esc\x1b us\x1f del\x7f"s,
         "nul\0 tab\t cr\r esc\x1b us\x1f del\x7f"s},
        {"non-ASCII UTF-8", "\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x83\x8F",
         "\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 \xF0\x9F\x83\x8F"},
        {"a byte that starts nothing", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"a stray continuation byte", "\x80", "\xEF\xBF\xBD"},
        {"a sequence cut short", "x\xE4\xB8", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid around invalid", "\xC3\xA9\xFE\xC3\xA9", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line =
            formatLogLine(LogFormat::Json, {LogLevel::Info, "ws_proxy.cpp", 62, c.message}, WHEN);
        // Raw bytes below 0x20 are the ones JSON forbids in a string; DEL may stand as it is.
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            // Where char is signed, bytes of UTF-8 sequences are negative and would fail the
            // comparison with 0x20 without this cast. The loop stops one short of the end to leave
            // out the closing newline.
            const auto byte = static_cast<unsigned char>(line[i]);
            ASSERT_GE(byte, 0x20) << "a raw control character at " << i;
        }
        boost::json::object o;
        ASSERT_TRUE(parsesAsOneObject(line, o));
        EXPECT_EQ(stringField(o, "message"), c.parsed);
    }
}

TEST(JsonLogLine, HasTimeLevelSourceAndOnlyAConnectionsLinesNameTheSession) {
    const LogContext context = LogContext::next();
    struct Case {
        const char* name;
        LogLevel level;
        const LogContext* context;
        const char* levelName;
    };
    const Case cases[] = {
        {"a process line", LogLevel::Info, nullptr, "info"},
        {"a warning of a connection", LogLevel::Warning, &context, "warning"},
        {"an error of a connection", LogLevel::Error, &context, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No end fields are passed here, which is why "cause" must be absent below even on a
        // connection's line.
        const std::string line =
            formatLogLine(LogFormat::Json, {c.level, "endpoint.cpp", 139, "m", c.context}, WHEN);
        boost::json::object o;
        ASSERT_TRUE(parsesAsOneObject(line, o));
        // Comparing the raw start also fixes "time" as the first key, which the parsed object
        // alone would not show as plainly.
        EXPECT_TRUE(line.starts_with(R"({"time":"2026-12-21T09:00:00.123Z",)")) << line;
        EXPECT_EQ(stringField(o, "level"), c.levelName);
        EXPECT_EQ(stringField(o, "source"), "endpoint.cpp:139");
        if (c.context != nullptr) {
            EXPECT_EQ(stringField(o, "session"), context.id());
        } else {
            EXPECT_FALSE(o.contains("session")) << line;
        }
        EXPECT_FALSE(o.contains("cause")) << "the end line's fields on another line: " << line;
    }
}

TEST(JsonLogLine, TheEndLineCarriesTheSessionsFiguresAsNumbers) {
    const LogContext context = LogContext::next();
    // The values are positional: client, cause, seconds, then messages and bytes to the server,
    // then messages and bytes to the client. The counts all differ, so two swapped fields would
    // show.
    const SessionEndFields end{"2001:db8::1", "client_closed", 2.3104, 3, 120, 4, 911};
    const std::string line = formatLogLine(
        LogFormat::Json, {LogLevel::Info, "session.cpp", 80, "session ended", &context, &end},
        WHEN);
    boost::json::object o;
    ASSERT_TRUE(parsesAsOneObject(line, o));
    EXPECT_EQ(stringField(o, "session"), context.id());
    EXPECT_EQ(stringField(o, "client"), "2001:db8::1");
    EXPECT_EQ(stringField(o, "cause"), "client_closed");
    // The three decimals can only be seen in the raw text: 2.3104 is written as 2.310, and parsing
    // turns that into 2.31.
    EXPECT_NE(line.find(R"("duration_s":2.310,)"), std::string::npos) << line;
    ASSERT_TRUE(o.contains("duration_s") && o.at("duration_s").is_double()) << line;
    EXPECT_DOUBLE_EQ(o.at("duration_s").as_double(), 2.31);
    const std::pair<const char*, std::int64_t> counts[] = {{"to_server_messages", 3},
                                                           {"to_server_bytes", 120},
                                                           {"to_client_messages", 4},
                                                           {"to_client_bytes", 911}};
    for (const auto& [key, value] : counts) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(o.contains(key)) << line;
        // to_number accepts whichever numeric kind the parser chose, as long as the value fits
        // exactly.
        EXPECT_EQ(o.at(key).to_number<std::int64_t>(), value);
    }
}

TEST(TextLogLine, TheTagStandsBetweenTheSourceAndTheMessageOnAConnectionsLinesOnly) {
    const LogContext context = LogContext::next();
    // Only the shape of the stamp is checked, not its value, so the result does not hang on the
    // machine's time zone.
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    const SessionEndFields end{"127.0.0.1", "server_ended", 1, 1, 1, 1, 1};
    struct Case {
        const char* name;
        LogLine line;
        std::string after;  // what follows the time stamp
    };
    // Unlike JSON, the text form passes the message's bytes through, even the invalid FF, and adds
    // neither the level nor the end fields.
    const Case cases[] = {
        {"a process line", {LogLevel::Info, "main.cpp", 196, "listening on 127.0.0.1:8000"},
         "main.cpp:196: listening on 127.0.0.1:8000\n"},
        {"a connection's line",
         {LogLevel::Info, "ws_proxy.cpp", 62, "Websocket closed", &context},
         "ws_proxy.cpp:62: [" + std::string(context.id()) + "] Websocket closed\n"},
        {"an error: no level word", {LogLevel::Error, "endpoint.cpp", 139, "dial tcp", &context},
         "endpoint.cpp:139: [" + std::string(context.id()) + "] dial tcp\n"},
        {"an end line: its message alone",
         {LogLevel::Info, "session.cpp", 80, "session ended: ...", &context, &end},
         "session.cpp:80: [" + std::string(context.id()) + "] session ended: ...\n"},
        {"a message written as it is", {LogLevel::Info, "a.cpp", 1, "caf\xC3\xA9 \xFF"},
         "a.cpp:1: caf\xC3\xA9 \xFF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = formatLogLine(LogFormat::Text, c.line, WHEN);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        // The matched stamp is 20 characters long, trailing space included, so the comparison
        // starts at the source name.
        EXPECT_EQ(line.substr(static_cast<std::size_t>(m.length(0))), c.after);
    }
}

TEST(LogContext, IdsAreShortAndNeverRepeatAcrossThreads) {
    constexpr int THREADS = 4;
    constexpr int EACH = 2000;
    std::vector<std::vector<std::string>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread appends only to
        // its own inner vector, and the outer one is already at full size, so no lock is needed.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < EACH; ++i) ids[t].emplace_back(LogContext::next().id());
        });
    }
    // All threads must be joined before their vectors are read.
    for (std::thread& t : threads) t.join();
    const std::regex shortId("s[1-9][0-9]{0,5}");
    std::set<std::string> distinct;
    for (const auto& list : ids) {
        for (const std::string& id : list) {
            EXPECT_TRUE(std::regex_match(id, shortId)) << id;
            distinct.insert(id);
        }
    }
    // A set drops duplicates, so a single repeated id would leave fewer than 4 * 2000 = 8000
    // entries.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(THREADS * EACH));
}

TEST(QuotedForLog, AHeaderValueCannotEndTheLineOrCloseItsQuotes) {
    struct Case {
        const char* name;
        std::string value;
        std::string quoted;
    };
    // Quotes and backslashes gain a backslash, while control bytes, DEL and bytes from 0x80 up
    // become \x and two lowercase hex digits. Doubling the backslash keeps a literal \x41 in the
    // input distinct from an escaped byte.
    const Case cases[] = {
        {"an origin", "https://evil.example", R"("https://evil.example")"},
        {"a host with its port", "game.example:8000", R"("game.example:8000")"},
        {"empty: the header is absent or blank", "", R"("")"},
        {"a forged line", "a\r\n2026/12/21 09:00:00 upgrade.cpp:1: ok",
         R"("a\x0d\x0a2026/12/21 09:00:00 upgrade.cpp:1: ok")"},
        {"a quote that would close the value", R"(x", Host "y)", R"("x\", Host \"y")"},
        {"a backslash", R"(a\x41)", R"("a\\x41")"},
        {"tab, NUL, ESC and DEL", "\t\0\x1b\x7f"s, R"("\x09\x00\x1b\x7f")"},
        {"bytes above ASCII", "caf\xC3\xA9\xFF", R"("caf\xc3\xa9\xff")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string quoted = quotedForLog(c.value);
        EXPECT_EQ(quoted, c.quoted);
        // A byte above ASCII fails this test whether char is signed (negative, below 0x20) or
        // unsigned (above 0x7F).
        EXPECT_TRUE(std::all_of(quoted.begin(), quoted.end(),
                                [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
            << quoted;
    }
}

}  // namespace

// The pad's HTTP request reader on its own: what it takes, what it refuses and why, byte by byte
// as well as whole.
#include "byteshares.h"
#include "httprequesthead.h"
#include "webpadlimits.h"

#include <gtest/gtest.h>

namespace {

using TState = THttpRequestHead::TState;
using namespace WebPadLimits;

// Reads `request` whole, then again one byte at a time: both must end alike.
THttpRequestHead ReadBothWays(const QByteArray& request)
{
    // Read gets everything received so far, so the second reader is fed longer and longer
    // prefixes, not single bytes. It stops at the first prefix that settles the matter, and the
    // whole request must give the same state, status and size although more bytes may follow.
    THttpRequestHead whole;
    whole.Read(request);
    THttpRequestHead bytewise;
    for (qsizetype i = 1; i <= request.size() && bytewise.State() == TState::Incomplete; ++i)
        bytewise.Read(request.first(i));
    EXPECT_EQ(whole.State(), bytewise.State());
    EXPECT_EQ(whole.Status(), bytewise.Status());
    EXPECT_EQ(whole.Size(), bytewise.Size());
    return whole;
}

QByteArray Line(qsizetype length, const QByteArray& start = "X: ")
{
    // The length includes `start` but no line end: Line(10) is "X: " and seven letters. It must
    // not be less than the size of `start`.
    return start + QByteArray(length - start.size(), 'a');
}

TEST(HttpRequestHead, ReadsAGetWithItsHeaders)
{
    // The second header has a lowercase name and spare spaces around its value, and the last one
    // ends in a bare line feed. All of this is accepted, as is a body length of 0.
    const QByteArray head = "GET /link?token=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "upgrade:  WebSocket \r\nContent-Length: 0\n\r\n";
    const THttpRequestHead request = ReadBothWays(head + "trailing bytes");
    ASSERT_EQ(request.State(), TState::Complete);
    EXPECT_EQ(request.Target(), "/link?token=abc");
    EXPECT_EQ(request.Header("Upgrade"), "WebSocket");
    EXPECT_EQ(request.Header("HOST"), "127.0.0.1");
    EXPECT_FALSE(request.Has("Origin"));
    EXPECT_EQ(request.Size(), head.size()) << "what follows the head is not its own";
}

TEST(HttpRequestHead, RefusesWhatIsOverACapOrNotAGet)
{
    const QByteArray get = "GET / HTTP/1.1\r\n";
    // "GET /" and " HTTP/1.1" make 14 bytes, so padding of MaxRequestLine - 15 gives a line one
    // byte under the cap before its CRLF, the longest one taken; one more letter is refused.
    // Header lines follow the same rule. The unfinished lines show that refusal does not wait for
    // a line end. In the "head over its cap" case each line is fine by itself and only the sum is
    // too much.
    const struct
    {
        const char* Name;
        QByteArray Request;
        TState State;
        // Stays 0 unless the request is refused.
        int Status;
    } cases[] = {
        {"request line at its cap", "GET /" + Line(MaxRequestLine - 15, "") + " HTTP/1.1\r\n\r\n",
         TState::Complete, 0},
        {"request line over it", "GET /" + Line(MaxRequestLine - 14, "") + " HTTP/1.1\r\n\r\n",
         TState::Refused, 414},
        {"request line over it, unfinished", "GET /" + Line(MaxRequestLine, ""), TState::Refused,
         414},
        {"header line at its cap", get + Line(MaxHeaderLine - 1) + "\r\n\r\n", TState::Complete, 0},
        {"header line over it", get + Line(MaxHeaderLine) + "\r\n\r\n", TState::Refused, 431},
        {"header line over it, unfinished", get + Line(MaxHeaderLine + 1), TState::Refused, 431},
        {"head over its cap", get + (Line(MaxHeaderLine - 1) + "\r\n").repeated(2), TState::Refused,
         431},
        {"headers at their cap", get + QByteArray("X: a\r\n").repeated(MaxHeaders) + "\r\n",
         TState::Complete, 0},
        {"headers over it", get + QByteArray("X: a\r\n").repeated(MaxHeaders + 1) + "\r\n",
         TState::Refused, 431},
        {"a body's length", get + "Content-Length: 1\r\n\r\n", TState::Refused, 413},
        {"a chunked body", get + "Transfer-Encoding: chunked\r\n\r\n", TState::Refused, 413},
        {"POST", "POST / HTTP/1.1\r\n", TState::Refused, 405},
        {"HEAD", "HEAD / HTTP/1.1\r\n", TState::Refused, 405},
        {"not HTTP", "HELLO\r\n", TState::Refused, 400},
        {"HTTP/2", "GET / HTTP/2\r\n", TState::Refused, 400},
        {"a target not a path", "GET http://x/ HTTP/1.1\r\n", TState::Refused, 400},
        {"a header without a colon", get + "X\r\n\r\n", TState::Refused, 400},
        {"space before the colon", get + "X : a\r\n\r\n", TState::Refused, 400},
        {"unfinished", get + "X: a\r\n", TState::Incomplete, 0},
    };
    for (const auto& c : cases) {
        const THttpRequestHead request = ReadBothWays(c.Request);
        EXPECT_EQ(request.State(), c.State) << c.Name;
        EXPECT_EQ(request.Status(), c.Status) << c.Name;
        // A refusal must give a reason, but its wording is left open.
        if (c.State == TState::Refused) {
            EXPECT_FALSE(request.Why().isEmpty()) << c.Name;
        }
    }
}

TEST(ByteShares, TheHolderWithTheMostGoesOnceTogetherTheyHoldTooMuch)
{
    TByteShares shares(100);
    EXPECT_EQ(shares.Set(1, 60), std::nullopt);
    EXPECT_EQ(shares.Set(2, 10), std::nullopt);
    EXPECT_EQ(shares.Set(3, 30), std::nullopt) << "at the cap, not over it";
    // 60 + 11 + 30 = 101 is over the cap of 100, so holder 1 is named for its 60 although holder 2
    // grew.
    EXPECT_EQ(shares.Set(2, 11), std::optional<quint64>(1)) << "not the one that grew";
    shares.Remove(1);
    // Set replaces a share and does not add to it: holder 2 counts as 11, which with 30 makes 41.
    EXPECT_EQ(shares.Total(), 41);
    EXPECT_EQ(shares.Set(3, 0), std::nullopt);
    EXPECT_EQ(shares.Total(), 11);
}

} // namespace

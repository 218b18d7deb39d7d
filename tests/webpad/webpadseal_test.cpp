// The web pad's join proof and sealed frames, on the worked example of docs/protocol.md.
#include "linkauth.h"
#include "sealvector.h"
#include "webpadseal.h"

#include <gtest/gtest.h>

namespace {

TEST(WebPadSeal, ReproducesTheDocumentedExample)
{
    using namespace SealVector;
    EXPECT_EQ(WebPadSeal::Proof(Token, Challenge, PadNonce).toHex(), Proof.toHex());
    const WebPadSeal::TKeys keys = WebPadSeal::Keys(Token, Challenge, PadNonce);
    EXPECT_EQ(keys.PadToDesktop.toHex(), PadToDesktop.toHex());
    EXPECT_EQ(keys.DesktopToPad.toHex(), DesktopToPad.toHex());

    // The first key seals and the second opens, so the desktop below takes the same pair the other
    // way round.
    TWebPadSession pad(keys.PadToDesktop, keys.DesktopToPad);
    EXPECT_EQ(pad.Seal(ClearFrame).toHex(), ClearSealed0.toHex());
    // The same frame seals to different bytes the second time: what a session produces depends on
    // what it sealed before, so the order of these calls matters.
    EXPECT_EQ(pad.Seal(ClearFrame).toHex(), ClearSealed1.toHex());
    TWebPadSession desktop(keys.DesktopToPad, keys.PadToDesktop);
    EXPECT_EQ(desktop.Seal(AckFrame).toHex(), AckSealed0.toHex());
    EXPECT_EQ(desktop.Open(ClearSealed0), ClearFrame);
    EXPECT_EQ(desktop.Open(ClearSealed1), ClearFrame);
    EXPECT_EQ(pad.Open(AckSealed0), AckFrame);
}

TEST(WebPadSeal, AProofOfAnotherTokenChallengeOrNonceDoesNotMatch)
{
    using namespace SealVector;
    QByteArray otherChallenge = Challenge;
    otherChallenge[0] = '\x01';
    // One input differs in each of the first three, the nonce from its 32nd byte on; the last is
    // the right proof cut to 31 bytes, which a comparison of the common prefix alone would accept.
    const QByteArray proofs[] = {
        WebPadSeal::Proof(QStringLiteral("00112233445566778899aabbccddeefe"), Challenge, PadNonce),
        WebPadSeal::Proof(Token, otherChallenge, PadNonce),
        WebPadSeal::Proof(Token, Challenge, PadNonce.left(31) + '\x00'),
        Proof.left(31),
    };
    for (const QByteArray& proof : proofs)
        EXPECT_FALSE(TLinkKey::SameProof(proof, Proof)) << proof.toHex().constData();
    // Without this match, a comparison that refuses everything would pass the loop above.
    EXPECT_TRUE(TLinkKey::SameProof(WebPadSeal::Proof(Token, Challenge, PadNonce), Proof));
}

// What the desktop receives instead of the pad's messages 0 and 1: only those open, in order.
TEST(WebPadSeal, AForgedReplayedOrReorderedMessageDoesNotOpen)
{
    using namespace SealVector;
    QByteArray flipped = ClearSealed0;
    flipped[7] = char(flipped[7] ^ 0x01);
    QByteArray forgedTag = ClearSealed0;
    forgedTag[forgedTag.size() - 1] = char(forgedTag[forgedTag.size() - 1] ^ 0x80);
    const struct
    {
        const char* Name;
        std::vector<QByteArray> Received;
        std::size_t Opened; // how many open before the first that does not
    } cases[] = {
        {"in order", {ClearSealed0, ClearSealed1}, 2},
        {"a bit flipped", {flipped}, 0},
        {"a forged tag", {forgedTag}, 0},
        {"cut short", {ClearSealed0.left(ClearSealed0.size() - 1)}, 0},
        {"shorter than a tag", {ClearSealed0.left(WebPadSeal::TagSize - 1)}, 0},
        {"replayed", {ClearSealed0, ClearSealed0}, 1},
        {"out of order", {ClearSealed1, ClearSealed0}, 0},
        {"the desktop's own", {AckSealed0}, 0},
    };
    for (const auto& c : cases) {
        // A new session for each case, so that nothing opened in one affects the next. AckSealed0
        // is refused because it was sealed with DesktopToPad, and this end opens with
        // PadToDesktop.
        TWebPadSession desktop(DesktopToPad, PadToDesktop);
        std::size_t opened = 0;
        // Stops at the first refusal: the replayed pair counts 1, while out of order counts 0, as
        // ClearSealed0 is not tried once ClearSealed1 fails.
        while (opened < c.Received.size() && desktop.Open(c.Received[opened]))
            ++opened;
        EXPECT_EQ(opened, c.Opened) << c.Name;
    }
}

} // namespace

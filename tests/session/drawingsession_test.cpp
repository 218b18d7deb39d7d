// The drawing session on its own, without a transport: what a restart begins with.
#include "drawingsession.h"
#include "quendelmessages.h"
#include "sceneactions.h"

#include <gtest/gtest.h>

using SessionMessages::TSessionState;

namespace {

// Keeps the "Session" messages the session sends a connection.
class TSessionsKept final : public TSessionOutlet
{
public:
    void Send(const QString& hint, const QByteArray& bytes) override
    {
        QString error;
        if (hint == QuendelMessages::Session)
            if (const auto state = SessionMessages::DecodeSession(bytes, error))
                States.push_back(*state);
    }
    std::vector<TSessionState> States;
};

} // namespace

// A desktop that starts again begins a new drawing: a sender that comes back is told a new id
// and that nothing of it is held, while a clear keeps the drawing's id.
TEST(DrawingSession, ARestartBeginsANewDrawingThatHoldsNothing)
{
    TScene scene;
    TSceneReceiver receiver;
    receiver.SetScene(&scene);
    const TSenderId sender = TSenderId::OfWebPad(QByteArray(16, 's'));
    const auto kept = std::make_shared<TSessionsKept>();
    TDrawingId first;
    {
        TDrawingSession session(receiver);
        first = session.DrawingId();
        const quint64 connection = session.Open(kept, QStringLiteral("pad"), sender);
        for (std::uint64_t number : {1, 2})
            ASSERT_TRUE(session
                            .ReceiveAction(connection, number,
                                           number == 1 ? Stroke({{0.1f, 0.1f}, {0.5f, 0.5f}})
                                                       : Control(saClear))
                            .Acknowledged());
        ASSERT_EQ(kept->States.size(), 2u);
        EXPECT_EQ(kept->States[1], (TSessionState{first, 1, 2, 2})) << "a clear keeps the id";
        session.Close(connection);
    }
    TDrawingSession restarted(receiver);
    restarted.Open(kept, QStringLiteral("pad"), sender);
    ASSERT_EQ(kept->States.size(), 3u);
    EXPECT_NE(kept->States[2].DrawingId, first);
    EXPECT_EQ(kept->States[2], (TSessionState{restarted.DrawingId(), 1, 0, 0}));
}

// Managers in one process, on loopback: discovery, pairing, profile connections, resources and
// the events each raises.
#include "linktestsupport.h"
#include "uScene.h"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <future>

namespace {

// Complete nodes run in one process and talk over loopback, and the tests pin down what each side
// lists, receives and is told. The fixture draws one discovery port per test, so nodes built from
// Settings() can find one another. The usual path is to build the nodes, pair, connect a profile
// and send; custom handlers are set before connecting so that they see the first event. Events can
// arrive after the call that caused them, so tests poll the nodes' records with WaitUntil before
// checking them.
class Tethering : public ::testing::Test
{
protected:
    const quint16 fDiscoveryPort = FreeUdpPort();
    TLinkSettings Settings(const QString& password = {}) const
    {
        return LoopbackSettings(fDiscoveryPort, password);
    }
};

TEST_F(Tethering, DiscoveryFiltersByExactGroupOrText)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode other("Other", "Sketcher", Settings());
    TTestNode peer("Quendel", "Pad", Settings());

    struct Case
    {
        TDiscoveryFilter filter;
        QList<QUuid> expected;
    };
    // An empty half of a filter matches anything, and two given halves must hold together:
    // "Quendel" and "Sketcher" both exist here, but on different managers, so that pair finds
    // none. The lowercase group finds none because case counts. The searching peer is in group
    // "Quendel" too, yet is expected in no result.
    const Case cases[] = {
        {{}, {desktop.Manager.Identifier(), other.Manager.Identifier()}},
        {{"Quendel", {}}, {desktop.Manager.Identifier()}},
        {{"quendel", {}}, {}},
        {{{}, "Sketcher"}, {other.Manager.Identifier()}},
        {{"Quendel", "TetheringAppProfile"}, {desktop.Manager.Identifier()}},
        {{"Quendel", "Sketcher"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.filter.ProfileGroup + "/" + c.filter.ProfileText));
        QList<QUuid> found;
        for (const auto& manager : peer.Manager.DiscoverManagers(600ms, c.filter)) {
            found.append(manager.Manager.ManagerIdentifier);
            EXPECT_EQ(manager.Manager.Address, QHostAddress::LocalHost);
        }
        // Answers come in no fixed order and the identifiers differ from run to run, so both lists
        // are sorted before they are compared.
        std::sort(found.begin(), found.end());
        QList<QUuid> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

TEST_F(Tethering, DiscoveredManagerCanBePairedAndConnected)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());

    // A search result carries all that the next two steps need: its Manager part goes to
    // PairManager and its Profiles part to Connect, without a look at the desktop object.
    const auto found = peer.Manager.DiscoverManagers(5s, {"Quendel", {}}, 1);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].Manager.ManagerText, "TetheringManager");
    EXPECT_EQ(found[0].Manager.Port, desktop.Manager.Port());
    ASSERT_EQ(found[0].Profiles.size(), 1);
    EXPECT_EQ(found[0].Profiles[0].ProfileIdentifier, desktop.Profile.Identifier());

    ASSERT_TRUE(peer.Manager.PairManager(found[0].Manager));
    EXPECT_TRUE(peer.Profile.Connect(found[0].Profiles[0]));
    // Connect returning on the peer does not mean that the desktop's event has been recorded yet,
    // hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return desktop.Connected().size() == 1; }));
}

TEST_F(Tethering, PairingChecksThePasswordWithoutSendingIt)
{
    struct Case
    {
        const char* desktopPassword;
        const char* peerPassword;
        bool pairs;
    };
    // Pairing works when both sides have the same password, and two empty ones count as the same.
    // A password on one side only fails whichever side it is.
    const Case cases[] = {
        {"", "", true},        {"s3cret", "s3cret", true}, {"s3cret", "secret", false},
        {"s3cret", "", false}, {"", "s3cret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.desktopPassword) + " / " + c.peerPassword);
        // New nodes for each case, so a pairing made by one case cannot add to the counts of the
        // next.
        TTestNode desktop("Quendel", "TetheringAppProfile", Settings(c.desktopPassword));
        TTestNode peer("Quendel", "Pad", Settings(c.peerPassword));
        EXPECT_EQ(peer.Manager.PairManager(desktop.Address()), c.pairs);
        // A failed attempt must leave nothing behind: no paired manager on the desktop and no
        // remote profile on either side.
        EXPECT_EQ(desktop.Manager.PairedManagers().size(), c.pairs ? 1 : 0);
        EXPECT_EQ(desktop.Manager.RemoteProfiles().size(), c.pairs ? 1 : 0);
        EXPECT_EQ(peer.Manager.RemoteProfiles().size(), c.pairs ? 1 : 0);
    }
}

TEST_F(Tethering, AfterConnectFiresOnceOnANetworkThreadAndMaySendBack)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    // Both start at -1, meaning that the handler has not run; the bool from SendString turns this
    // one into 0 or 1. The handler sets `listed` first, so once sendResult is seen to be 0 or
    // more, `listed` is valid too.
    std::atomic<int> sendResult{-1};
    std::atomic<int> listed{-1};
    desktop.SetAfterConnect([&](const TTetheringProfileInfo& profile) {
        listed = static_cast<int>(desktop.Manager.RemoteProfiles().size());
        sendResult = desktop.Profile.SendString(profile, "DesktopName", "quendel-host");
    });

    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    ASSERT_TRUE(WaitUntil([&] { return sendResult >= 0; }));
    EXPECT_EQ(sendResult, 1);
    EXPECT_EQ(listed, 1);
    // The after-connect event comes on a network thread, while the resource checked further down
    // is handled on the main thread.
    EXPECT_FALSE(desktop.ConnectedOnMainThread());
    ASSERT_EQ(desktop.Connected().size(), 1);
    EXPECT_EQ(desktop.Connected()[0].ProfileIdentifier, peer.Profile.Identifier());
    EXPECT_EQ(desktop.Connected()[0].ProfileText, "Pad");

    ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == 1; }));
    const TReceived name = peer.Received()[0];
    EXPECT_EQ(name.Hint, "DesktopName");
    EXPECT_EQ(name.Kind, TResourceKind::String);
    EXPECT_EQ(name.Bytes, "quendel-host");
    EXPECT_TRUE(name.OnMainThread);

    // Connecting a profile that is connected already is no new connection.
    EXPECT_TRUE(peer.Profile.Connect(remote));
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "x"));
    // Waiting for this resource gives a wrong second connect event time to show up before the
    // count is checked.
    ASSERT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
    EXPECT_EQ(desktop.Connected().size(), 1);

    // After the connection is gone, connecting again is a new connection.
    peer.Profile.Disconnect(remote);
    // The desktop has to notice the drop first. Otherwise the next Connect could meet the old
    // connection and would not count as a new one.
    ASSERT_TRUE(WaitUntil([&] { return !desktop.Profile.IsConnected(desktop.Connected()[0]); }));
    EXPECT_TRUE(peer.Profile.Connect(remote));
    EXPECT_TRUE(WaitUntil([&] { return desktop.Connected().size() == 2; }));
}

TEST_F(Tethering, ResourcesWaitForTheAfterConnectHandler)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    std::promise<void> release;
    // A shared future can be copied, so the handler holds its own copy and several calls could
    // wait on it.
    std::shared_future<void> released = release.get_future().share();
    desktop.SetAfterConnect([released](const TTetheringProfileInfo&) { released.wait(); });

    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    // The handler holds its connection: the stream is neither acknowledged nor handled.
    EXPECT_FALSE(peer.Send(remote, "SceneUpdate", "first", 300ms));
    EXPECT_TRUE(desktop.Received().isEmpty());
    release.set_value();
    // The earlier false meant no acknowledgement within 300 ms, not a lost stream: once the
    // handler returns, that same stream is delivered.
    EXPECT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
}

TEST_F(Tethering, SendingToAProfileNotConnectedThrows)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    // Paired but never connected, so the desktop's profile is known to the peer and only the
    // connection is missing.
    ASSERT_TRUE(peer.Manager.PairManager(desktop.Address()));
    const TTetheringProfileInfo remote = peer.RemoteProfileOf(desktop);
    // Sending without a connection throws for strings and streams alike, which tells it apart from
    // the false that Send gives when an acknowledgement does not come in time.
    EXPECT_THROW(peer.Profile.SendString(remote, "DesktopName", "x"), ETetheringError);
    EXPECT_THROW(peer.Send(remote, "SceneUpdate", "x"), ETetheringError);
}

TEST_F(Tethering, AThrowingAfterConnectHandlerDoesNotStopTheLink)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    desktop.SetAfterConnect([&](const TTetheringProfileInfo&) {
        // Two random identifiers that belong to no node, so the send in the handler is bound to
        // fail.
        TTetheringProfileInfo stranger{QUuid::createUuid(), QUuid::createUuid()};
        desktop.Profile.SendString(stranger, "DesktopName", "x"); // throws: not connected
    });
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    // Resources wait for the after-connect handler, so a handler that ends by throwing has to let
    // them through just like one that returns.
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "after"));
    EXPECT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
}

TEST_F(Tethering, StreamIsAcknowledgedOnceItsHandlerHasReturned)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    // The handler below blocks until this thread sets the promise. If it ran on this thread, it
    // would wait for itself.
    desktop.Manager.SetSynchronizeEvents(false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> handled = 0;
    desktop.Profile.OnResourceReceived = [&, released](QObject*, const TRemoteResource&) {
        released.wait();
        ++handled;
    };
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);

    // Its handler holds the first one: no acknowledgement comes meanwhile.
    EXPECT_FALSE(peer.Send(remote, "SceneUpdate", "first", 300ms));
    release.set_value();
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "second"));
    // No wait is needed here: "second" is acknowledged only after its handler has returned, and
    // "first" was handled before it.
    EXPECT_EQ(handled, 2);
}

TEST_F(Tethering, ResourcesArriveWhole)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);

    struct Case
    {
        QString hint;
        QByteArray bytes;
    };
    // These are the edges of what a resource may hold: zero bytes inside the data, an empty
    // stream, an empty hint, a hint beyond ASCII, and the longest hint, 255 characters, together
    // with 1 << 20 = 1,048,576 bytes. Hints must come back with their case unchanged.
    const Case cases[] = {
        {"SceneUpdate", QByteArray::fromHex("03000000ff0000ff00000000")},
        {"sceneupdate", "case is kept"},
        {"SceneUpdate", {}},
        {"", "no hint"},
        {QString(255, QLatin1Char('h')), QByteArray(1 << 20, '\x5a')},
        {QStringLiteral("Szene\u00e4"), "utf-8 hint"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(peer.Send(remote, c.hint, c.bytes));
    ASSERT_TRUE(
        WaitUntil([&] { return desktop.Received().size() == qsizetype(std::size(cases)); }));
    const QList<TReceived> received = desktop.Received();
    // Comparing by index checks the order of arrival as well as the content.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].Hint, cases[i].hint);
        EXPECT_EQ(received[i].Kind, TResourceKind::Stream);
        EXPECT_EQ(received[i].Bytes, cases[i].bytes);
        // A handler gets the stream at its beginning and can read it without rewinding.
        EXPECT_EQ(received[i].Position, 0);
        EXPECT_TRUE(received[i].OnMainThread);
    }
    // One character over the longest hint is an error at the sender; it is not cut short.
    EXPECT_THROW(peer.Send(remote, QString(256, QLatin1Char('h')), "x"), ETetheringError);
}

TEST_F(Tethering, ActionsAreAppliedInTheOrderSent)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    TScene scene;
    // Resource events run on the main thread by default, the same thread that reads the scene
    // below, so the scene needs no lock.
    desktop.Profile.OnResourceReceived = [&](QObject*, const TRemoteResource& resource) {
        TSceneAction action;
        TScene::ActionFromStream(action, *resource.Value.AsStream());
        scene.AddAction(action);
    };
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);

    constexpr int Count = 60;
    for (int i = 0; i < Count; ++i) {
        // The index is written into the coordinates, so action 7 starts at X = 0.07 and a swapped,
        // missing or doubled action shows up in the comparison below.
        std::vector<TPointF> points{{i / 100.0f, 0.5f}, {0.5f, i / 100.0f}};
        ASSERT_TRUE(peer.Send(remote, "SceneUpdate", EncodeAction({saFreehand, 0, points, 2})));
    }
    ASSERT_TRUE(WaitUntil([&] { return scene.ActionCount() == Count; }));
    for (int i = 0; i < Count; ++i)
        EXPECT_FLOAT_EQ(scene.Action(i).Points[0].X, i / 100.0f);
}

TEST_F(Tethering, RemoteProfilesKeepOrderAndRepairingMovesToTheEnd)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode first("Quendel", "First", Settings());
    TTestNode second("Quendel", "Second", Settings());
    // Declared after `first`, so it is destroyed before the manager it is attached to. It is
    // attached before pairing, so that the desktop learns of both profiles at once.
    TTetheringAppProfile firstExtra;
    firstExtra.SetText("FirstExtra");
    firstExtra.SetManager(&first.Manager);

    auto texts = [&] {
        QStringList list;
        for (const auto& profile : desktop.Manager.RemoteProfiles())
            list.append(profile.ProfileText);
        return list;
    };
    ASSERT_TRUE(first.Manager.PairManager(desktop.Address()));
    ASSERT_TRUE(second.Manager.PairManager(desktop.Address()));
    // Profiles are listed by the order in which their managers paired, and within one manager by
    // the order in which they were attached.
    EXPECT_EQ(texts(), QStringList({"First", "FirstExtra", "Second"}));
    EXPECT_TRUE(desktop.UnPaired().isEmpty());

    // Pairing again: unpaired first (one event), then paired anew, its profiles moved last.
    ASSERT_TRUE(OffMainThread([&] { return first.Manager.PairManager(desktop.Address()); }));
    // Both profiles of `first` move behind "Second" and keep their own order.
    EXPECT_EQ(texts(), QStringList({"Second", "First", "FirstExtra"}));
    ASSERT_TRUE(WaitUntil([&] { return desktop.UnPaired().size() == 1; }));
    EXPECT_EQ(desktop.UnPaired()[0].ManagerIdentifier, first.Manager.Identifier());
    // Still two and not three, because the old pairing was replaced.
    EXPECT_EQ(desktop.Manager.PairedManagers().size(), 2);
}

TEST_F(Tethering, UnpairFiresTheEventAndKeepsTheProfiles)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);

    // value(0) gives a default-made entry if the list is empty, where an index would be out of
    // range.
    const TTetheringManagerInfo paired = peer.Manager.PairedManagers().value(0);
    EXPECT_TRUE(peer.Manager.UnPairManager(paired));
    ASSERT_TRUE(WaitUntil([&] { return desktop.UnPaired().size() == 1; }));
    EXPECT_EQ(desktop.UnPaired()[0].ManagerIdentifier, peer.Manager.Identifier());
    EXPECT_EQ(desktop.UnPaired()[0].ManagerText, "TetheringManager");
    EXPECT_TRUE(desktop.Manager.PairedManagers().isEmpty());
    // Unpairing takes the manager off the desktop's list but leaves its profile there. A shutdown,
    // tested further down, removes both and raises no event.
    EXPECT_EQ(desktop.Manager.RemoteProfiles().size(), 1);
    // Only the other side is told; the one that unpairs gets no event, though its own connection
    // is gone as well.
    EXPECT_TRUE(peer.UnPaired().isEmpty());
    EXPECT_FALSE(peer.Profile.IsConnected(remote));
}

TEST_F(Tethering, ADroppedConnectionIsNoUnpair)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    // Needed before the next wait, which reads the first entry of this list.
    ASSERT_TRUE(WaitUntil([&] { return desktop.Connected().size() == 1; }));

    peer.Profile.Disconnect(remote);
    ASSERT_TRUE(WaitUntil([&] { return !desktop.Profile.IsConnected(desktop.Connected()[0]); }));
    // Still paired: the peer connects again without pairing, and what it sends is handled after
    // any unpair event the drop could have raised.
    EXPECT_TRUE(peer.Profile.Connect(remote));
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "barrier"));
    ASSERT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
    EXPECT_TRUE(desktop.UnPaired().isEmpty());
    EXPECT_EQ(desktop.Manager.PairedManagers().size(), 1);
    EXPECT_EQ(desktop.Manager.RemoteProfiles().size(), 1);
}

TEST_F(Tethering, ShutdownRemovesThePeersProfilesWithoutAnUnpair)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode stays("Quendel", "Stays", Settings());
    // Held by pointer so that the node can be destroyed in the middle of the test while the other
    // two live on.
    auto leaves = std::make_unique<TTestNode>("Quendel", "Leaves", Settings());
    ASSERT_TRUE(stays.Manager.PairManager(desktop.Address()));
    leaves->PairAndConnect(desktop);
    ASSERT_EQ(desktop.Manager.RemoteProfiles().size(), 2);

    leaves.reset(); // its manager announces the shutdown
    ASSERT_TRUE(WaitUntil([&] { return desktop.Manager.RemoteProfiles().size() == 1; }));
    EXPECT_EQ(desktop.Manager.RemoteProfiles()[0].ProfileText, "Stays");
    // The pairing with the node that left is gone too, so one of two remains.
    EXPECT_EQ(desktop.Manager.PairedManagers().size(), 1);
    EXPECT_TRUE(desktop.UnPaired().isEmpty());
}

TEST_F(Tethering, AManagerEnabledAgainAfterShutdownDeliversEventsAgain)
{
    TTestNode desktop("Quendel", "TetheringAppProfile", Settings());
    TTestNode peer("Quendel", "Pad", Settings());
    // The peer pairs only after Enable, so pairing, connection and event delivery all have to work
    // from a fresh start.
    desktop.Manager.Shutdown();
    ASSERT_FALSE(desktop.Manager.Enabled());
    ASSERT_TRUE(desktop.Manager.Enable());

    const TTetheringProfileInfo remote = peer.PairAndConnect(desktop);
    EXPECT_TRUE(peer.Send(remote, "SceneUpdate", "again"));
    ASSERT_TRUE(WaitUntil([&] { return desktop.Received().size() == 1; }));
    EXPECT_TRUE(desktop.Received()[0].OnMainThread);
}

TEST_F(Tethering, ShutdownEndsASearchUnderWay)
{
    TTestNode peer("Quendel", "Pad", Settings());
    std::promise<void> started;
    // The search blocks its caller, so it gets a thread of its own and leaves this one free to
    // call Shutdown.
    auto search = std::async(std::launch::async, [&] {
        started.set_value();
        return peer.Manager.DiscoverManagers(60s);
    });
    // This tells only that the thread is running, not that the search has begun.
    started.get_future().wait();
    QTest::qWait(100); // most likely inside the search by now; either way it must end
    peer.Manager.Shutdown();
    EXPECT_TRUE(search.get().isEmpty());
    // A search started after the shutdown has to come back empty as well.
    EXPECT_TRUE(peer.Manager.DiscoverManagers(1s).isEmpty());
}

TEST_F(Tethering, ManagersOnOneMachineListenSideBySide)
{
    TLinkSettings fixed = Settings();
    // Both nodes ask for this same port. It lies 100 to 599 above the default: a discovery port of
    // 40123 adds 100 + 123 = 223. Taking it from the discovery port makes a clash between test
    // runs less likely.
    fixed.Port = TLinkSettings::DefaultPort + 100 + fDiscoveryPort % 500;
    TTestNode a("Quendel", "A", fixed), b("Quendel", "B", fixed);
    EXPECT_TRUE(a.Manager.Enabled());
    EXPECT_TRUE(b.Manager.Enabled());
    // The second node has to settle for another port instead of failing to start.
    EXPECT_NE(a.Manager.Port(), b.Manager.Port());
    EXPECT_TRUE(b.Manager.PairManager(a.Address()));
}

} // namespace

#pragma once

// What the link's benchmarks that run a desktop and its peers in one process share: a manager
// with a profile, a way to serve the desktop's UI thread while a peer's blocking call runs, and
// a drawing peer's latencies.

#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "uScene.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

namespace LinkBench {

using TClock = std::chrono::steady_clock;

// A manager with one profile in the group the desktop's is in, its identity kept in `folder`.
struct TNode
{
    explicit TNode(const QString& folder)
    {
        TLinkSettings settings;
        settings.Port = 0;
        settings.DiscoveryPort = 0;
        settings.IdentityFolder = folder;
        Manager.SetSettings(settings);
        Profile.SetGroup("Quendel");
        Profile.SetManager(&Manager);
    }
    TTetheringManagerInfo Address() const
    {
        return {{}, {}, QHostAddress::LocalHost, Manager.Port()};
    }
    TTetheringManager Manager;
    TTetheringAppProfile Profile;
};

// Runs `call` on a thread while this one, the desktop's UI thread, serves its events.
template <typename TCall> auto Serving(TCall call)
{
    auto result = std::async(std::launch::async, std::move(call));
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return result.get();
}

inline QByteArray Stroke()
{
    std::vector<TPointF> points;
    for (int i = 0; i < 100; ++i)
        points.push_back({i / 100.0f, 1.0f - i / 100.0f});
    return EncodeAction({saFreehand, 0, points, 100});
}

struct TLatency
{
    double P50Us = 0;
    double P99Us = 0;
    bool Carried() const { return P99Us > 0; }
};

// Send to acknowledged over `actions` strokes sent one by one; nothing when one failed.
inline TLatency Draw(TNode& peer, const TTetheringProfileInfo& remote, int actions)
{
    const QByteArray stroke = Stroke();
    return Serving([&] {
        std::vector<double> latencies;
        for (int i = 0; i < actions; ++i) {
            const auto sent = TClock::now();
            if (!peer.Profile.SendStream(remote, QStringLiteral("SceneUpdate"), stroke))
                return TLatency{};
            latencies.push_back(
                std::chrono::duration<double, std::micro>(TClock::now() - sent).count());
        }
        std::sort(latencies.begin(), latencies.end());
        return TLatency{latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
    });
}

} // namespace LinkBench

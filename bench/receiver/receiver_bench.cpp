// Short strokes with a colour change now and then, as a session sends them, stored and then all
// undone: on the plain scene (the anchor), through the receiver from one sender, and from four
// senders taking turns, each stroke after another sender's action and each undo below the others'.
#include "scenereceiver.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int kActions = 100'000;

std::vector<TSceneAction> SessionActions()
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
    std::vector<TSceneAction> actions;
    for (int i = 0; i < kActions; ++i) {
        if (i % 8 == 0) {
            actions.push_back({saStrokeColor, 0xFF000000u | std::uint32_t(i), {}, 0});
            continue;
        }
        std::vector<TPointF> points(16);
        for (TPointF& p : points)
            p = {coordinate(random), coordinate(random)};
        actions.push_back({saFreehand, 0, std::move(points), 16});
    }
    return actions;
}

TInputSender Sender(int i)
{
    return {TSenderId::OfWebPad(QByteArray::number(i)), QStringLiteral("Pad")};
}

const TSceneAction kUndo{saUndo, 0, {}, 0};

void BM_PlainScene(benchmark::State& state)
{
    const std::vector<TSceneAction> actions = SessionActions();
    for (auto _ : state) {
        TScene scene;
        for (const TSceneAction& action : actions)
            scene.AddAction(action);
        for (int i = 0; i < kActions; ++i)
            scene.AddAction(kUndo);
        benchmark::DoNotOptimize(scene.ActionCount());
    }
    state.SetItemsProcessed(state.iterations() * 2 * kActions);
}

void BM_Receiver(benchmark::State& state)
{
    const int senders = int(state.range(0));
    const std::vector<TSceneAction> actions = SessionActions();
    for (auto _ : state) {
        TScene scene;
        TSceneReceiver receiver;
        receiver.SetScene(&scene);
        for (int i = 0; i < kActions; ++i)
            receiver.Apply(actions[std::size_t(i)], Sender(i % senders));
        // Each sender's undo finds its last action below the others' (but for the last sender).
        for (int i = 0; i < kActions; ++i)
            receiver.Apply(kUndo, Sender(i % senders));
        if (scene.ActionCount() != 0)
            state.SkipWithError("not everything was undone");
    }
    state.SetItemsProcessed(state.iterations() * 2 * kActions);
}

} // namespace

BENCHMARK(BM_PlainScene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receiver)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

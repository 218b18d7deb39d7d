// AddAction of a million actions: time per action and the memory the scene then holds.
#include "formtimer.h"
#include "randomstrokes.h"
#include "uScene.h"

#include <malloc.h>
#include <sys/resource.h>

namespace {

constexpr std::size_t kActions = 1'000'000;

// The process's high-water mark: it never falls, so the prepared actions count towards it too.
double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

double HeapInUse()
{
    return double(mallinfo2().uordblks);
}

// What a session sends: mostly short strokes, with a colour or width change now and then.
std::vector<TSceneAction> TypicalActions()
{
    std::vector<TSceneAction> strokes;
    for (TSceneAction& stroke : RandomStrokes(200'000, 1920, 1080, 7)) {
        // Walks of 50 points or more all end up at 16; PointCount and Points are cut together so
        // they agree.
        stroke.PointCount = std::min<std::uint32_t>(stroke.PointCount, 16);
        stroke.Points.resize(stroke.PointCount);
        strokes.push_back(std::move(stroke));
    }
    std::vector<TSceneAction> actions;
    actions.reserve(kActions);
    for (std::size_t i = 0; actions.size() < kActions; ++i) {
        // Every fourth action is a change: 0 a colour, 4 a width, 8 a colour again. i stays below
        // 2^24, so the colour's top byte remains FF.
        if (i % 4 == 0)
            actions.push_back({i % 8 == 0 ? saStrokeColor : saPenWidth, 0xFF000000 | i, {}, 0});
        else
            actions.push_back(strokes[i % strokes.size()]);
    }
    return actions;
}

void BM_AddAction(benchmark::State& state)
{
    const std::vector<TSceneAction> actions = TypicalActions();
    TFormTimer timer({"add"});
    double heapPerAction = 0;
    for (auto _ : state) {
        // Read once the actions exist but before the scene does, so the difference leaves their
        // memory out.
        const double heapBefore = HeapInUse();
        TScene scene;
        timer.Time(0, [&] {
            for (const TSceneAction& action : actions)
                scene.AddAction(action);
        });
        heapPerAction = (HeapInUse() - heapBefore) / double(kActions);
        timer.EndIteration(state);
    }
    // A median of 0.1 s for the million actions reports as 100 ns each; without baselines there is
    // no ratio.
    timer.Report(state, double(kActions), {});
    state.counters["heap_bytes_per_action"] = heapPerAction;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

} // namespace

BENCHMARK(BM_AddAction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

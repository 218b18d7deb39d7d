// Encoding and decoding of typical strokes, against a memcpy of the same bytes.
#include "formtimer.h"
#include "randomstrokes.h"
#include "uScene.h"

#include <cstring>
#include <memory>

namespace {

// Enough calls per timed sample that the clock's own cost vanishes.
constexpr int kCallsPerSample = 1000;

TSceneAction TypicalStroke(std::uint32_t points)
{
    // A stroke of exactly that many points, from the same random walks the render benchmark uses.
    for (TSceneAction& stroke : RandomStrokes(20'000, 1920, 1080, points))
        if (stroke.PointCount >= points) {
            stroke.PointCount = points;
            stroke.Points.resize(points);
            return stroke;
        }
    throw std::logic_error("no stroke long enough");
}

// Times kCallsPerSample codec calls against as many memcpys of the encoded stroke: the copy is
// the floor any codec is held against. A decode into a fresh action also allocates its points, so
// it is reported as well against a memcpy into a fresh allocation ("ratio_alloc").
template <typename Call>
void AgainstMemcpy(benchmark::State& state, const char* name, const QByteArray& encoded, Call call)
{
    const std::size_t size = std::size_t(encoded.size());
    std::vector<char> copy(size);
    TFormTimer timer({name, "memcpy", "alloc_memcpy"});
    for (auto _ : state) {
        timer.Time(0, [&] {
            for (int i = 0; i < kCallsPerSample; ++i)
                call();
        });
        timer.Time(1, [&] {
            for (int i = 0; i < kCallsPerSample; ++i) {
                std::memcpy(copy.data(), encoded.constData(), size);
                benchmark::ClobberMemory();
            }
        });
        timer.Time(2, [&] {
            for (int i = 0; i < kCallsPerSample; ++i) {
                const std::unique_ptr<char[]> fresh(new char[size]);
                std::memcpy(fresh.get(), encoded.constData(), size);
                benchmark::DoNotOptimize(fresh.get());
                benchmark::ClobberMemory();
            }
        });
        timer.EndIteration(state);
    }
    timer.Report(state, kCallsPerSample, {1});
    state.counters["ratio_alloc"] = timer.Median(0) / timer.Median(2);
    // What the allocation alone puts above the copy: no decode that hands out points of their
    // own goes below it.
    state.counters["alloc_floor"] = timer.Median(2) / timer.Median(1);
    state.SetBytesProcessed(state.iterations() * kCallsPerSample * encoded.size());
}

void BM_Encode(benchmark::State& state)
{
    const TSceneAction stroke = TypicalStroke(std::uint32_t(state.range(0)));
    TMemoryStream stream;
    TScene::ActionToStream(stroke, stream);
    AgainstMemcpy(state, "encode", stream.Bytes(), [&] {
        // Reset keeps the allocation, as a sender reusing its stream would.
        stream.Reset();
        TScene::ActionToStream(stroke, stream);
        benchmark::DoNotOptimize(stream.Bytes().constData());
    });
}

void BM_Decode(benchmark::State& state)
{
    TMemoryStream stream;
    TScene::ActionToStream(TypicalStroke(std::uint32_t(state.range(0))), stream);
    AgainstMemcpy(state, "decode", stream.Bytes(), [&] {
        // A fresh action each time, as the receiving side decodes every resource.
        TSceneAction action;
        stream.SetPosition(0);
        TScene::ActionFromStream(action, stream);
        benchmark::DoNotOptimize(action.Points.data());
    });
}

void BM_DecodeReused(benchmark::State& state)
{
    TMemoryStream stream;
    TScene::ActionToStream(TypicalStroke(std::uint32_t(state.range(0))), stream);
    // One action decoded into again and again: its points keep their allocation, as the copy's
    // destination does.
    TSceneAction action;
    AgainstMemcpy(state, "decode", stream.Bytes(), [&] {
        stream.SetPosition(0);
        TScene::ActionFromStream(action, stream);
        benchmark::DoNotOptimize(action.Points.data());
    });
}

} // namespace

BENCHMARK(BM_Encode)->ArgName("points")->Arg(50)->Arg(200)->Arg(500)->UseManualTime();
BENCHMARK(BM_Decode)->ArgName("points")->Arg(50)->Arg(200)->Arg(500)->UseManualTime();
BENCHMARK(BM_DecodeReused)->ArgName("points")->Arg(50)->Arg(200)->Arg(500)->UseManualTime();

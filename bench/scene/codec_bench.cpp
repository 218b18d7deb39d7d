// Encoding and decoding of typical strokes, against a memcpy of the same bytes.
#include "formtimer.h"
#include "randomstrokes.h"
#include "uScene.h"

#include <cstring>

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

// Copies the encoded bytes as a plain buffer would: the floor any codec is held against.
void CopyBytes(const QByteArray& from, std::vector<char>& to)
{
    std::memcpy(to.data(), from.constData(), std::size_t(from.size()));
    benchmark::ClobberMemory();
}

void BM_Encode(benchmark::State& state)
{
    const TSceneAction stroke = TypicalStroke(std::uint32_t(state.range(0)));
    TMemoryStream stream;
    TScene::ActionToStream(stroke, stream);
    const QByteArray encoded = stream.Bytes();
    std::vector<char> copy(std::size_t(encoded.size()));

    TFormTimer timer({"encode", "memcpy"});
    for (auto _ : state) {
        timer.Time(0, [&] {
            for (int i = 0; i < kCallsPerSample; ++i) {
                // Reset keeps the allocation, as a sender reusing its stream would.
                stream.Reset();
                TScene::ActionToStream(stroke, stream);
                benchmark::DoNotOptimize(stream.Bytes().constData());
            }
        });
        timer.Time(1, [&] {
            for (int i = 0; i < kCallsPerSample; ++i)
                CopyBytes(encoded, copy);
        });
        timer.EndIteration(state);
    }
    timer.Report(state, kCallsPerSample, {1});
    state.SetBytesProcessed(state.iterations() * kCallsPerSample * encoded.size());
}

void BM_Decode(benchmark::State& state)
{
    const TSceneAction stroke = TypicalStroke(std::uint32_t(state.range(0)));
    TMemoryStream stream;
    TScene::ActionToStream(stroke, stream);
    const QByteArray encoded = stream.Bytes();
    std::vector<char> copy(std::size_t(encoded.size()));

    TFormTimer timer({"decode", "memcpy"});
    for (auto _ : state) {
        timer.Time(0, [&] {
            for (int i = 0; i < kCallsPerSample; ++i) {
                // A fresh action each time, as the receiving side decodes every resource.
                TSceneAction action;
                stream.SetPosition(0);
                TScene::ActionFromStream(action, stream);
                benchmark::DoNotOptimize(action.Points.data());
            }
        });
        timer.Time(1, [&] {
            for (int i = 0; i < kCallsPerSample; ++i)
                CopyBytes(encoded, copy);
        });
        timer.EndIteration(state);
    }
    timer.Report(state, kCallsPerSample, {1});
    state.SetBytesProcessed(state.iterations() * kCallsPerSample * encoded.size());
}

} // namespace

BENCHMARK(BM_Encode)->ArgName("points")->Arg(50)->Arg(200)->Arg(500)->UseManualTime();
BENCHMARK(BM_Decode)->ArgName("points")->Arg(50)->Arg(200)->Arg(500)->UseManualTime();

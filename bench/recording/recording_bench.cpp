// Applying 100 000 actions as the viewer does on its UI thread, with each one also handed to a
// recording (encoded and written to the file before the next is applied, as an acknowledgement
// waits for it; the writer's thread syncs the disk once a second), against applying them alone.
#include "formtimer.h"
#include "randomstrokes.h"
#include "recordingwriter.h"
#include "uScene.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

constexpr std::size_t kActions = 100'000;

// A session's mix: short strokes, with a colour or width change now and then.
std::vector<TSceneAction> SessionActions()
{
    std::vector<TSceneAction> strokes = RandomStrokes(20'000, 1920, 1080, 11);
    std::vector<TSceneAction> actions;
    actions.reserve(kActions);
    for (std::size_t i = 0; actions.size() < kActions; ++i) {
        if (i % 4 == 0) {
            actions.push_back({i % 8 == 0 ? saStrokeColor : saPenWidth, 0xFF000000 | i, {}, 0});
        } else {
            TSceneAction stroke = strokes[i % strokes.size()];
            stroke.PointCount = std::min<std::uint32_t>(stroke.PointCount, 32);
            stroke.Points.resize(stroke.PointCount);
            actions.push_back(std::move(stroke));
        }
    }
    return actions;
}

void BM_ApplyWhileRecording(benchmark::State& state)
{
    const std::vector<TSceneAction> actions = SessionActions();
    QTemporaryDir dir;
    TFormTimer timer({"recording", "alone"});
    int run = 0;
    for (auto _ : state) {
        QString error;
        const auto writer = TRecordingWriter::Create(
            QDir(dir.path()).filePath(QString::number(run++)), false, 0, error);
        if (!writer) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        TScene recorded;
        timer.Time(0, [&] {
            for (const TSceneAction& action : actions) {
                recorded.AddAction(action);
                writer->Append(
                    {TRecordKind::Action, 0, QStringLiteral("pad"), EncodeAction(action)});
            }
        });
        TScene alone;
        timer.Time(1, [&] {
            for (const TSceneAction& action : actions)
                alone.AddAction(action);
        });
        timer.EndIteration(state);
    }
    timer.Report(state, double(kActions), {1});
}

} // namespace

BENCHMARK(BM_ApplyWhileRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// libFuzzer target: the input is a run of action streams, as a peer would send them one by one.
// Each is decoded, re-encoded (it must give back its own bytes), added to a scene, and the scene
// is painted on a small image, whole and then with every stroke cut in two ranges of segments (as
// the render cache paints a long one). A later pass over a cleared scene must then paint normally
// again.
#include "paintercanvas.h"
#include "uScene.h"

#include <QImage>
#include <QPainter>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Small, so that every input paints in bounded time; the geometry that matters is still reached
// because the scene scales points by the canvas size and wild values stay wild.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "scene_fuzzer: %s\n", what);
        std::abort();
    }
}

// Decoding keeps every byte but the upper three of the type word, so encoding must give the
// input back apart from those.
void checkRoundTrip(const TSceneAction& action, const QByteArray& encoded)
{
    TMemoryStream again;
    TScene::ActionToStream(action, again);
    const QByteArray& bytes = again.Bytes();
    check(bytes.size() == encoded.size(), "re-encoded size differs");
    check(bytes[0] == encoded[0] && std::memcmp(bytes.constData() + 4, encoded.constData() + 4,
                                                std::size_t(bytes.size() - 4)) == 0,
          "re-encoded bytes differ");
}

void render(TScene& scene, TPainterCanvas& canvas, QImage& image)
{
    QPainter painter(&image);
    canvas.BeginPass(painter);
    scene.Render(canvas, TRectF{0, 0, float(kWidth), float(kHeight)});
    canvas.EndPass();
}

void renderInRanges(const TScene& scene, TPainterCanvas& canvas, QImage& image)
{
    QPainter painter(&image);
    canvas.BeginPass(painter);
    TScene::ResetColors(canvas);
    canvas.SetBackground(scene.ClearColor());
    const TSceneScale scale = TSceneScale::ForCanvas(kWidth, kHeight);
    for (std::uint32_t i = 0; i < scene.ActionCount(); ++i) {
        const TSceneAction& action = scene.Action(i);
        const std::uint32_t half = TScene::SegmentCount(action) / 2;
        TScene::RenderAction(canvas, action, scale, 0, half);
        TScene::RenderAction(canvas, action, scale, half);
    }
    canvas.EndPass();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TMemoryStream stream(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    TScene scene;
    while (stream.Remaining() > 0) {
        const std::int64_t start = stream.Position();
        TSceneAction action;
        try {
            TScene::ActionFromStream(action, stream);
        } catch (const EActionStreamError&) {
            // Nothing is added; the rest of the input cannot be framed.
            break;
        }
        checkRoundTrip(action, stream.Bytes().mid(start, stream.Position() - start));
        scene.AddAction(action);
    }

    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    TPainterCanvas canvas(image.size());
    render(scene, canvas, image);
    renderInRanges(scene, canvas, image);

    // Whatever the last pass met, the next one starts afresh: a cleared scene is all background.
    scene.Clear();
    render(scene, canvas, image);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            check(image.pixel(x, y) == TScene::DefaultClearColor, "a later pass is not clean");
    return 0;
}

#include "scenepicture.h"

#include "paintercanvas.h"
#include "uScene.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSvgGenerator>

namespace {

// What the viewer's surface does in one paint, on any device of the given size.
void paintScene(TScene& scene, QPainter& painter, QSize size)
{
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    TPainterCanvas canvas(size);
    canvas.BeginPass(painter);
    scene.Render(canvas, {0, 0, float(size.width()), float(size.height())});
    canvas.EndPass();
}

bool isSvgPath(const QString& path)
{
    return path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
}

} // namespace

QImage RenderScenePicture(TScene& scene, QSize size)
{
    // Painted straight on opaque pixels, as on a window's backing store: antialiased edges blend
    // the same way.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    paintScene(scene, painter, size);
    return image;
}

bool SaveScenePicture(TScene& scene, QSize size, const QString& path, QString& error)
{
    // Written beside the target and renamed over it at the end: a failed save leaves no half file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (isSvgPath(path)) {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        // 96 dots an inch: one pixel of the picture is one CSS pixel where it is shown.
        svg.setResolution(96);
        svg.setTitle(QStringLiteral("Quendel drawing"));
        QPainter painter(&svg);
        paintScene(scene, painter, size);
    } else if (!RenderScenePicture(scene, size).save(&file, "PNG")) {
        file.cancelWriting();
    }
    if (!file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

std::optional<QSize> ParsePictureSize(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})[xX](\\d{1,5})$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
    if (size.isEmpty() || size.width() > MaxPictureSide || size.height() > MaxPictureSide)
        return std::nullopt;
    return size;
}

QString DefaultPicturePath(const QDateTime& when)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // A save dialog opened on a folder that is not there shows the working folder instead.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    return QDir(folder).filePath(
        when.toString(QStringLiteral("'Quendel 'yyyy-MM-dd hh.mm.ss'.png'")));
}

#include "scenepicture.h"

#include "rendercache.h"

#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSvgGenerator>

namespace {

QString suffixOf(const QString& path)
{
    return QFileInfo(path).suffix().toLower();
}

} // namespace

QStringList PictureSuffixes()
{
    QStringList suffixes{QStringLiteral("svg")};
    for (const QByteArray& format : QImageWriter::supportedImageFormats())
        suffixes << QString::fromLatin1(format).toLower();
    suffixes.removeDuplicates();
    suffixes.sort();
    return suffixes;
}

bool IsPictureFileName(const QString& path)
{
    return PictureSuffixes().contains(suffixOf(path));
}

bool SaveScenePicture(const TScene& scene, QSize size, const QString& path, QString& error)
{
    if (!IsPictureFileName(path)) {
        error = QStringLiteral("cannot write %1: a picture's name ends in one of %2")
                    .arg(path, PictureSuffixes().join(QStringLiteral(", ")));
        return false;
    }
    // Written beside the target and renamed over it at the end: a failed save leaves no half file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // A PNG is painted straight on opaque pixels, as a window's backing store is, so that its
    // antialiased edges blend the same way.
    const QString suffix = suffixOf(path);
    if (suffix == QLatin1String("svg")) {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(size);
        svg.setViewBox(QRect(QPoint(0, 0), size));
        // 96 dots an inch: one pixel of the picture is one CSS pixel where it is shown.
        svg.setResolution(96);
        svg.setTitle(QStringLiteral("Quendel drawing"));
        QPainter painter(&svg);
        PaintScene(painter, scene, size);
    } else if (!RenderSceneImage(scene, size, 1.0, QImage::Format_RGB32)
                    .save(&file, suffix.toLatin1().constData())) {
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

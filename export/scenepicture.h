#pragma once

#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

class TScene;

// Saves the drawing, scaled to size as a window with that client area scales it, to path, in the
// kind its name ends in: SVG, or any image format Qt writes (PNG, JPEG, BMP...). False with a
// one-line reason in error, a name of another kind among them.
bool SaveScenePicture(const TScene& scene, QSize size, const QString& path, QString& error);
// The ends of names (lower case, without the dot) SaveScenePicture writes.
QStringList PictureSuffixes();
bool IsPictureFileName(const QString& path);

// "WxH", each from 1 to MaxPictureSide.
inline constexpr int MaxPictureSide = 16384;
std::optional<QSize> ParsePictureSize(const QString& text);

// "Quendel yyyy-MM-dd hh.mm.ss.png" in the user's pictures folder (the home folder while there is
// no such folder).
QString DefaultPicturePath(const QDateTime& when);

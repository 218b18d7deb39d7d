#pragma once

#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

class TScene;

// Saves the drawing, scaled to size as a window with that client area scales it, to path, as SVG
// when the name ends in ".svg" and as PNG otherwise. False with a one-line reason in error.
bool SaveScenePicture(const TScene& scene, QSize size, const QString& path, QString& error);

// "WxH", each from 1 to MaxPictureSide.
inline constexpr int MaxPictureSide = 16384;
std::optional<QSize> ParsePictureSize(const QString& text);

// "Quendel yyyy-MM-dd hh.mm.ss.png" in the user's pictures folder (the home folder while there is
// no such folder).
QString DefaultPicturePath(const QDateTime& when);

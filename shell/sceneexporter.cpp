#include "sceneexporter.h"

#include "scenepicture.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QWidget>

namespace {

const QString PngFilter = QStringLiteral("PNG image (*.png)");
const QString SvgFilter = QStringLiteral("SVG drawing (*.svg)");

} // namespace

TSceneExporter::TSceneExporter(QWidget* window, std::function<TScene*()> scene)
    : QObject(window), fWindow(window), fScene(std::move(scene))
{
    fSaveAction = new QAction(QStringLiteral("Save Drawing..."), this);
    fSaveAction->setShortcut(QKeySequence::Save);
    fSaveAction->setShortcutContext(Qt::WindowShortcut);
    connect(fSaveAction, &QAction::triggered, this, [this] { SaveWithDialog(fWindow->size()); });

    fSaveAtSizeAction = new QAction(QStringLiteral("Save Drawing at Size..."), this);
    connect(fSaveAtSizeAction, &QAction::triggered, this, &TSceneExporter::SaveAtAskedSize);
}

void TSceneExporter::SaveAtAskedSize()
{
    const QSize current = fWindow->size();
    QString text = QStringLiteral("%1x%2").arg(current.width()).arg(current.height());
    // Wide enough for its title, which the window manager would otherwise cut off.
    QInputDialog dialog(fWindow);
    dialog.setWindowTitle(QStringLiteral("Save Drawing at Size"));
    dialog.setLabelText(QStringLiteral("Width x height in pixels:"));
    dialog.setMinimumWidth(dialog.fontMetrics().horizontalAdvance(dialog.windowTitle()) * 2 + 120);
    for (;;) {
        dialog.setTextValue(text);
        if (dialog.exec() != QDialog::Accepted)
            return;
        text = dialog.textValue();
        if (const std::optional<QSize> size = ParsePictureSize(text)) {
            SaveWithDialog(*size);
            return;
        }
        QMessageBox::warning(fWindow, QStringLiteral("Save Drawing at Size"),
                             QStringLiteral("Give the size as WIDTHxHEIGHT, each from 1 to %1.")
                                 .arg(MaxPictureSide));
    }
}

void TSceneExporter::SaveWithDialog(QSize size)
{
    QString filter = PngFilter;
    QString path = QFileDialog::getSaveFileName(
        fWindow, QStringLiteral("Save Drawing"), DefaultPicturePath(QDateTime::currentDateTime()),
        PngFilter + QStringLiteral(";;") + SvgFilter, &filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += filter == SvgFilter ? QStringLiteral(".svg") : QStringLiteral(".png");
    QString error;
    if (!Save(path, size, error))
        QMessageBox::warning(fWindow, QStringLiteral("Save Drawing"), error);
    else
        Q_EMIT Saved(path);
}

bool TSceneExporter::Save(const QString& path, QSize size, QString& error)
{
    const TScene* scene = fScene();
    if (!scene) {
        error = QStringLiteral("no drawing to save");
        return false;
    }
    return SaveScenePicture(*scene, size, path, error);
}

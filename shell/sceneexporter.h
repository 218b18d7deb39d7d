#pragma once

#include <QObject>
#include <QSize>

#include <functional>

class QAction;
class QWidget;
class TScene;

// Saves the window's drawing as a PNG or SVG picture, chosen in a save dialog: at the window's
// client size (the whole area the drawing is scaled to, strip included) or at a size asked for.
class TSceneExporter : public QObject
{
    Q_OBJECT

public:
    // scene gives the drawing to save, or nothing while the window has none.
    TSceneExporter(QWidget* window, std::function<TScene*()> scene);

    // "Save Drawing..." (Ctrl+S) and "Save Drawing at Size...", for the window's menus.
    QAction* SaveAction() const { return fSaveAction; }
    QAction* SaveAtSizeAction() const { return fSaveAtSizeAction; }

    // Asks where to save, then saves at size; a failure is shown in a message box.
    void SaveWithDialog(QSize size);
    // Saves at size to path, a picture by its name's end (PNG, SVG...), replacing it at once
    // and whole; false and why when it cannot.
    bool Save(const QString& path, QSize size, QString& error);

Q_SIGNALS:
    // A picture was written to path.
    void Saved(const QString& path);

private:
    void SaveAtAskedSize();

    QWidget* fWindow;
    std::function<TScene*()> fScene;
    QAction* fSaveAction;
    QAction* fSaveAtSizeAction;
};

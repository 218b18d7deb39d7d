#pragma once

#include "linksettings.h"
#include "tetheringtypes.h"
#include "undosteps.h"
#include "uScene.h"

#include <QMainWindow>

#include <algorithm>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolBar;
class QToolButton;
class TDrawingArea;
class TPadLink;
class TPadSession;

// Quendel Pad's window: a drawing surface, a tool bar for the pen and the drawing, and a bar
// that finds desktops and connects to one.
class TPadWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit TPadWindow(const TLinkSettings& settings, QWidget* parent = nullptr);
    ~TPadWindow() override;

    // The pad's own drawing: what it has drawn and not taken back, in the order it went.
    TScene& Scene() { return fScene; }
    // The desktop's drawing, everyone's, as mirrored to the pad.
    TScene& Mirror();
    // The eraser is wider than the pen, so that it covers the pen's strokes easily.
    static constexpr std::uint64_t EraserWidth(std::uint64_t penWidth)
    {
        return std::max<std::uint64_t>(4 * penWidth, 16);
    }
    // What the status bar says about the link, e.g. "Connected to <name>".
    QString LinkStatus() const;

private:
    void createToolBar();
    void createLinkBar();
    void showDesktops(const QList<TDiscoveredManager>& desktops, const QList<QUuid>& pinned);
    void connectToChosen();
    void apply(TSceneActionType type, std::uint64_t data = 0);
    // Takes back the given number of stored actions, last first.
    void takeBack(std::uint32_t count);
    // A stroke begins: the pen chosen goes with it, as the colour and width changes that make
    // the drawing's pen that one, so that undo takes them back with the stroke. An eraser takes
    // the width only, its own.
    void beginStroke(TSceneActionType type);
    // Pen, Eraser and Laser, one of them chosen.
    void addToolActions(QToolBar* tools);
    // A button that picks a colour and hands it to chosen.
    QToolButton* addColorButton(QToolBar* tools, const QString& name, const QString& text,
                                TAlphaColor initial, std::function<void(TAlphaColor)> chosen);

    TScene fScene;
    TPadSession* fSession;
    TUndoSteps fSteps;
    // The pen chosen on the tool bar, whatever undo and clear do to the drawing's.
    TAlphaColor fPenColor = TAlphaColors::White;
    std::uint64_t fPenWidthChosen = 1;
    TDrawingArea* fDrawingArea = nullptr;
    QToolButton* fStrokeColorButton = nullptr;
    QToolButton* fBackColorButton = nullptr;
    QSpinBox* fPenWidth = nullptr;

    TPadLink* fLink = nullptr;
    QComboBox* fDesktops = nullptr; // each item: ADDRESS:PORT, and the identifier answered
    static constexpr int ManagerRole = Qt::UserRole + 1;
    bool fConnected = false; // the status bar says so until the link says otherwise
    QLineEdit* fPassword = nullptr;
    QPushButton* fConnect = nullptr;
    QLabel* fStatus = nullptr;
    QLabel* fVerificationCode = nullptr;
};

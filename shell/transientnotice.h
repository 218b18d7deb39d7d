#pragma once

#include <QLabel>

#include <chrono>

class QTimer;

// A short message over the top of its parent window, gone by itself after a while, as browsers
// and video players say how to leave full screen. It is a widget of the window, never part of
// the drawing: exports and recordings do not see it.
class TTransientNotice : public QLabel
{
    Q_OBJECT

public:
    explicit TTransientNotice(QWidget* window);

    // Shows text (plain) for `shown`, replacing what is shown now.
    void Show(const QString& text, std::chrono::milliseconds shown);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Centred near the top of the window, whatever its size now.
    void Place();

    QTimer* fHide;
};

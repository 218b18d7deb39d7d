#pragma once

#include <QImage>
#include <QPointer>
#include <QToolButton>

class QLabel;
class TWebPadServer;

// The pad's address as a QR code: black modules on white with the standard quiet zone of four,
// each module `scale` pixels square. Null when the text does not fit in a QR code.
QImage QrCodeImage(const QString& text, int scale);

// The control at the right end of the desktop's strip: it follows the strip's width and opens a
// small panel with the pad's address as a QR code and as text, and how many pads are connected.
class TWebPadButton : public QToolButton
{
    Q_OBJECT

public:
    TWebPadButton(TWebPadServer* server, QWidget* strip);

    // The panel, made on the first click.
    QWidget* Panel() const { return fPanel; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowPanel();
    void ShowConnectedPads(int pads);

    QPointer<TWebPadServer> fServer; // it may go before the window
    QWidget* fPanel = nullptr;
    QLabel* fPads = nullptr;
};

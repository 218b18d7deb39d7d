#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

class QLabel;
class QPushButton;
class TWebPadServer;

// The pad's address as a QR code: black modules on white with the standard quiet zone of four,
// each module `scale` pixels square. Null when the text does not fit in a QR code.
QImage QrCodeImage(const QString& text, int scale);

// A small popup with one of the pad's addresses as a QR code and as text that can be selected
// and copied, and how many pads are connected. When the machine has several addresses, "Next
// address" goes through them, for a phone that the first one does not reach. "New address" asks
// for another token, so that the pages open with this one are shut out.
class TWebPadPanel : public QWidget
{
    Q_OBJECT

public:
    explicit TWebPadPanel(QWidget* parent);

    // The addresses to offer, best first: the one shown stays when it is still among them, with
    // the same token or another, otherwise the first is shown.
    void SetAddresses(const QStringList& addresses);
    // The address shown, as text and as the QR code.
    QString Address() const { return fAddresses.value(fShown); }
    void ShowConnectedPads(int pads);
    // Why the address could not be changed, until the addresses are set again.
    void ShowProblem(const QString& problem);

Q_SIGNALS:
    void NewAddressAsked();

private:
    void ShowAddress(qsizetype index);

    QStringList fAddresses;
    QList<QPixmap> fCodes; // of fAddresses, made once for each
    qsizetype fShown = 0;
    QLabel* fCode;
    QLabel* fAddress;
    QPushButton* fNext;
    QLabel* fPads;
    QLabel* fProblem;
};

// The strip's control that opens the panel below itself.
class TWebPadButton : public QToolButton
{
    Q_OBJECT

public:
    explicit TWebPadButton(TWebPadServer* server, QWidget* parent = nullptr);

    // The panel, made on the first click.
    TWebPadPanel* Panel() const { return fPanel; }

private:
    void ShowPanel();

    QPointer<TWebPadServer> fServer; // it may go before the window
    TWebPadPanel* fPanel = nullptr;
};

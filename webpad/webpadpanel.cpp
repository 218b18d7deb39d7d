/*
 * Draws the pad's addresses as QR codes and offers them in a popup below a button. The button
 * makes the panel on the first click and joins it to the server: token changes and pad counts flow
 * to the panel, the wish for a new address flows back. SetAddresses rebuilds the list and its
 * codes and ends in ShowAddress, which the "Next address" button also uses. fShown indexes both
 * fAddresses and fCodes, so the two must stay in step.
 */
#include "webpadpanel.h"

#include "webpadserver.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int QuietZone = 4; // modules of white around the code, as readers expect
constexpr int ModulePixels = 4;

} // namespace

QImage QrCodeImage(const QString& text, int scale)
{
    // Version 0 lets the library pick the smallest code that holds the text, and the last argument
    // keeps upper and lower case apart.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
        &QRcode_free);
    if (!code)
        return {};
    // The smallest code, 21 modules wide, gives (21 + 8) * 4 = 116 pixels at scale 4.
    const int side = (code->width + 2 * QuietZone) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The data holds one byte per module, row by row; its other bits tell the module's role, not
    // its colour. Light modules are left to the white fill.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) // the module is dark
                painter.fillRect((x + QuietZone) * scale, (y + QuietZone) * scale, scale, scale,
                                 Qt::black);
    return image;
}

// As a Qt::Popup it is a window of its own that closes on a click elsewhere. It is then hidden,
// not deleted, so the button can show it again.
TWebPadPanel::TWebPadPanel(QWidget* parent)
    : QWidget(parent, Qt::Popup), fCode(new QLabel(this)), fAddress(new QLabel(this)),
      fNext(new QPushButton(tr("Next address"), this)), fPads(new QLabel(this)),
      fProblem(new QLabel(this))
{
    setObjectName(QStringLiteral("webPadPanel"));
    fCode->setObjectName(QStringLiteral("webPadCode"));
    fCode->setAlignment(Qt::AlignCenter);
    fAddress->setObjectName(QStringLiteral("webPadAddress"));
    // Otherwise the label would guess whether the text is rich text.
    fAddress->setTextFormat(Qt::PlainText);
    fAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fNext->setObjectName(QStringLiteral("webPadNext"));
    auto* renew = new QPushButton(tr("New address"), this);
    renew->setObjectName(QStringLiteral("webPadNewAddress"));
    renew->setToolTip(tr("Make a new token: pages open with this address stop drawing"));
    auto* copy = new QPushButton(tr("Copy"), this);
    copy->setObjectName(QStringLiteral("webPadCopy"));
    fPads->setObjectName(QStringLiteral("webPadCount"));
    fProblem->setObjectName(QStringLiteral("webPadProblem"));
    fProblem->setTextFormat(Qt::PlainText);
    fProblem->setWordWrap(true);
    fProblem->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(fNext);
    buttons->addWidget(renew);
    buttons->addStretch();
    buttons->addWidget(copy);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Scan to draw on this screen:"), this));
    layout->addWidget(fCode);
    layout->addWidget(fAddress);
    layout->addLayout(buttons);
    layout->addWidget(fPads);
    layout->addWidget(fProblem);

    // Goes round: of three addresses, index 2 is followed by 0. SetAddresses shows this button
    // only for two or more, so a click does not divide by zero.
    connect(fNext, &QPushButton::clicked, this,
            [this] { ShowAddress((fShown + 1) % fAddresses.size()); });
    connect(renew, &QPushButton::clicked, this, &TWebPadPanel::NewAddressAsked);
    connect(copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(Address()); });
}

void TWebPadPanel::SetAddresses(const QStringList& addresses)
{
    // Without the token, after the '#'.
    const auto place = [](const QString& address) {
        // "x#1" and "x#2" both give "x", so a renewed token still counts as the same address.
        return address.section(QLatin1Char('#'), 0, 0);
    };
    // Address() still reads the old list here, so this search must come before fAddresses is
    // replaced. With B shown of A and B, a new list C, A, B gives index 2.
    const auto same = std::find_if(addresses.begin(), addresses.end(), [&](const QString& address) {
        return place(address) == place(Address());
    });
    const qsizetype shown = same == addresses.end() ? 0 : same - addresses.begin();
    fAddresses = addresses;
    fProblem->hide();
    fNext->setVisible(fAddresses.size() > 1);
    // Room for the largest code and the longest text, so that the panel keeps its size, and its
    // place under the button, while the user goes through them.
    fCodes.clear();
    QSize code;
    int text = 0;
    for (const QString& address : fAddresses) {
        fCodes.append(QPixmap::fromImage(QrCodeImage(address, ModulePixels)));
        code = code.expandedTo(fCodes.last().size());
        text = std::max(text, fAddress->fontMetrics().horizontalAdvance(address));
    }
    // Set before ShowAddress, whose adjustSize() takes these minimums into account.
    fCode->setMinimumSize(code);
    fAddress->setMinimumWidth(text);
    ShowAddress(shown);
}

void TWebPadPanel::ShowAddress(qsizetype index)
{
    fShown = index;
    // value() gives a null pixmap for an index out of range, so an empty list shows a blank panel.
    fCode->setPixmap(fCodes.value(index));
    fAddress->setText(Address());
    adjustSize();
}

void TWebPadPanel::ShowConnectedPads(int pads)
{
    fPads->setText(pads == 1 ? tr("1 pad connected") : tr("%1 pads connected").arg(pads));
}

void TWebPadPanel::ShowProblem(const QString& problem)
{
    fProblem->setText(tr("The address stays: %1").arg(problem));
    fProblem->show();
    // The label has just joined the layout and needs room; the next SetAddresses hides it and fits
    // the size again.
    adjustSize();
}

TWebPadButton::TWebPadButton(TWebPadServer* server, QWidget* parent)
    : QToolButton(parent), fServer(server)
{
    setObjectName(QStringLiteral("btnWebPad"));
    setText(tr("Draw from a phone"));
    connect(this, &QToolButton::clicked, this, &TWebPadButton::ShowPanel);
}

void TWebPadButton::ShowPanel()
{
    if (!fServer)
        return;
    // The connections are made together with the panel, once: made on each click, they would pile
    // up and run several times.
    if (!fPanel) {
        fPanel = new TWebPadPanel(this);
        connect(fServer, &TWebPadServer::ConnectedPadsChanged, fPanel,
                &TWebPadPanel::ShowConnectedPads);
        connect(fServer, &TWebPadServer::TokenChanged, fPanel,
                [this] { fPanel->SetAddresses(fServer->Addresses()); });
        // With the server as context, the connection ends when the server goes, so fServer is
        // still set here. Only a failure is shown; a new address reaches the panel through
        // TokenChanged.
        connect(fPanel, &TWebPadPanel::NewAddressAsked, fServer, [this] {
            if (QString error; !fServer->NewToken(error))
                fPanel->ShowProblem(error);
        });
    }
    // Asked again each time: the machine may have joined another network since.
    fPanel->SetAddresses(fServer->Addresses());
    // The signal tells of changes only, so the present count is asked for here.
    fPanel->ShowConnectedPads(fServer->ConnectedPads());
    // Lines up the right edges: with the button's corner at x 900 and a panel 300 wide, the panel
    // starts at 600. The width is right only after SetAddresses has fitted the panel.
    const QPoint below = mapToGlobal(QPoint(width(), height()));
    fPanel->move(below.x() - fPanel->width(), below.y());
    fPanel->show();
}

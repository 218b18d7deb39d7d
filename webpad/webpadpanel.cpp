#include "webpadpanel.h"

#include "webpadserver.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace {

constexpr int QuietZone = 4; // modules of white around the code, as readers expect
constexpr int ModulePixels = 4;

} // namespace

QImage QrCodeImage(const QString& text, int scale)
{
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
        &QRcode_free);
    if (!code)
        return {};
    const int side = (code->width + 2 * QuietZone) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) // the module is dark
                painter.fillRect((x + QuietZone) * scale, (y + QuietZone) * scale, scale, scale,
                                 Qt::black);
    return image;
}

TWebPadButton::TWebPadButton(TWebPadServer* server, QWidget* strip)
    : QToolButton(strip), fServer(server)
{
    setObjectName(QStringLiteral("btnWebPad"));
    setText(tr("Draw from a phone"));
    setFocusPolicy(Qt::NoFocus);
    // Not in a layout: sized to its text here, and kept at the strip's right end below.
    setFixedSize(sizeHint().width(), strip->height());
    strip->installEventFilter(this);
    move(strip->width() - width(), 0);
    connect(this, &QToolButton::clicked, this, &TWebPadButton::ShowPanel);
    connect(server, &TWebPadServer::ConnectedPadsChanged, this, &TWebPadButton::ShowConnectedPads);
}

bool TWebPadButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        move(parentWidget()->width() - width(), 0);
    return QToolButton::eventFilter(watched, event);
}

void TWebPadButton::ShowPanel()
{
    if (!fServer)
        return;
    if (!fPanel) {
        const QString address = fServer->Addresses().value(0);
        fPanel = new QWidget(this, Qt::Popup);
        fPanel->setObjectName(QStringLiteral("webPadPanel"));
        auto* layout = new QVBoxLayout(fPanel);
        auto* code = new QLabel(fPanel);
        code->setObjectName(QStringLiteral("webPadCode"));
        code->setPixmap(QPixmap::fromImage(QrCodeImage(address, ModulePixels)));
        auto* text = new QLabel(address, fPanel);
        text->setObjectName(QStringLiteral("webPadAddress"));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        fPads = new QLabel(fPanel);
        fPads->setObjectName(QStringLiteral("webPadCount"));
        layout->addWidget(new QLabel(tr("Scan to draw on this screen:"), fPanel));
        layout->addWidget(code);
        layout->addWidget(text);
        layout->addWidget(fPads);
        ShowConnectedPads(fServer->ConnectedPads());
    }
    fPanel->adjustSize();
    const QPoint below = mapToGlobal(QPoint(width(), height()));
    fPanel->move(below.x() - fPanel->width(), below.y());
    fPanel->show();
}

void TWebPadButton::ShowConnectedPads(int pads)
{
    if (fPads)
        fPads->setText(pads == 1 ? tr("1 pad connected") : tr("%1 pads connected").arg(pads));
}

// The strip's web pad control and its panel: where the button sits and how it looks beside "Full
// Screen", and that the QR code reads as the address shown, the one a phone on the LAN reaches.
#include "desktopapp.h"
#include "desktopsession.h"
#include "formMain.h"
#include "linktestsupport.h"
#include "testnamespaces.h"
#include "webpadpanel.h"
#include "webpadserver.h"

#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const QString Token = QStringLiteral("test-token-0123456789abcdef");

// What zbarimg (Debian's zbar-tools) reads in `picture`; empty when it reads nothing.
QString QrText(const QString& picture)
{
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), picture});
    if (!zbar.waitForFinished(30000))
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

QString QrText(QWidget& widget)
{
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("panel.png"));
    return widget.grab().save(picture) ? QrText(picture) : QString();
}

bool HaveZbar()
{
    return !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
}

constexpr const char* NoZbar = "zbarimg (Debian's zbar-tools) is not installed (make deps does)";

// A desktop window with the pad served on a free port and its button on the strip.
class WebPadStrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The pointer away from the window, so that no button shows its hovered face.
        QCursor::setPos(fWindow.screen()->geometry().bottomRight());
        fWindow.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&fWindow));
        TWebPadSettings settings;
        settings.Port = 0;
        settings.Token = Token;
        settings.TokenFile = fTokenFile;
        fServer =
            std::make_unique<TWebPadServer>(std::move(settings), fDesktop.Session().Drawing());
        QString error;
        ASSERT_TRUE(fServer->Start(error)) << qPrintable(error);
        fButton = new TWebPadButton(fServer.get());
        fWindow.AddStripButton(fButton);
        ASSERT_TRUE(WaitUntil([&] {
            return fButton->isVisible() && fButton->geometry().right() == fWindow.width() - 1;
        }));
    }

    // Opens the panel and presses its "New address".
    void AskNewAddress()
    {
        fButton->click();
        ASSERT_TRUE(WaitUntil([&] { return fButton->Panel() && fButton->Panel()->isVisible(); }));
        auto* renew = fButton->Panel()->findChild<QPushButton*>(QStringLiteral("webPadNewAddress"));
        ASSERT_NE(renew, nullptr);
        renew->click();
    }

    QTemporaryDir fIdentity;
    QString fTokenFile = QDir(fIdentity.path()).filePath(QStringLiteral("web-token"));
    TDesktopApp fDesktop{InMemorySettings()};
    TfrmMain& fWindow = fDesktop.Window();
    std::unique_ptr<TWebPadServer> fServer;
    TWebPadButton* fButton = nullptr;
};

// The strip's control opens a panel whose QR code reads back as the address the desktop logs.
TEST_F(WebPadStrip, QrCodeReadsAsThePadsAddress)
{
    if (!HaveZbar())
        GTEST_SKIP() << NoZbar;
    // At the right end of the strip, whatever its width; "Full Screen" keeps its place.
    for (const QSize size : {QSize(640, 480), QSize(900, 500)}) {
        fWindow.resize(size);
        EXPECT_TRUE(WaitUntil([&] { return fButton->geometry().right() == fWindow.width() - 1; }))
            << size.width();
        EXPECT_EQ(fWindow.btnFullScreen->geometry(),
                  QRect(0, 0, TfrmMain::ButtonWidth, TfrmMain::ControlHeight));
        EXPECT_EQ(fButton->geometry().top(), 0);
        EXPECT_EQ(fButton->height(), TfrmMain::ControlHeight);
        EXPECT_GE(fButton->width(), fButton->sizeHint().width()) << "its whole text shows";
    }

    fButton->click();
    ASSERT_NE(fButton->Panel(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return fButton->Panel()->isVisible(); }));
    auto* count = fButton->Panel()->findChild<QLabel*>(QStringLiteral("webPadCount"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), QStringLiteral("0 pads connected"));
    EXPECT_EQ(fButton->Panel()->Address(), fServer->Addresses().value(0));
    EXPECT_EQ(QrText(*fButton->Panel()), fServer->Addresses().value(0));
}

// "New address" gives the server a new token, kept, and the panel shows it at once, as text and
// as the QR code, for the same machine address as before.
TEST_F(WebPadStrip, NewAddressShowsTheNewTokenAtOnce)
{
    if (!HaveZbar())
        GTEST_SKIP() << NoZbar;
    AskNewAddress();
    const QString token = fServer->Token();
    EXPECT_NE(token, Token);
    EXPECT_EQ(fButton->Panel()->Address(), fServer->Addresses().value(0));
    EXPECT_TRUE(fButton->Panel()->Address().endsWith("/#" + token));
    EXPECT_EQ(QrText(*fButton->Panel()), fServer->Addresses().value(0));
    QFile kept(fTokenFile);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), token.toLatin1() + '\n');
}

// A pad whose token cannot be kept: the folder it goes in is a file.
class WebPadStripUnkept : public WebPadStrip
{
protected:
    WebPadStripUnkept() { fTokenFile = QStringLiteral("/dev/null/web-token"); }
};

// A new token that cannot be kept is not taken: the address stays, and the panel says why.
TEST_F(WebPadStripUnkept, AnAddressThatCannotBeKeptStays)
{
    const QString address = fServer->Addresses().value(0);
    AskNewAddress();
    EXPECT_EQ(fServer->Token(), Token);
    EXPECT_EQ(fButton->Panel()->Address(), address);
    auto* problem = fButton->Panel()->findChild<QLabel*>(QStringLiteral("webPadProblem"));
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().contains("/dev/null/web-token")) << qPrintable(problem->text());
}

// The web pad's button is drawn as "Full Screen" is: the same font, height and flat dark face
// without a frame, its one rounded corner the mirror of the other's, towards the drawing.
TEST_F(WebPadStrip, ButtonIsDrawnAsFullScreenIs)
{
    EXPECT_EQ(fButton->font().toString().toStdString(),
              fWindow.btnFullScreen->font().toString().toStdString());
    EXPECT_EQ(fButton->height(), fWindow.btnFullScreen->height());
    EXPECT_EQ(fButton->focusPolicy(), fWindow.btnFullScreen->focusPolicy());

    // Both as the strip shows them.
    ASSERT_FALSE(fWindow.btnFullScreen->underMouse() || fButton->underMouse());
    const QImage strip = fWindow.pnlControl->grab().toImage();
    const auto colour = [&](QPoint point) {
        return QColor(strip.pixel(point)).name().toStdString();
    };
    const QRect fullScreen = fWindow.btnFullScreen->geometry();
    const QRect webPad = fButton->geometry();
    const std::string face = colour(fullScreen.topLeft());
    const std::string background = colour({webPad.left() - 20, 1});
    ASSERT_NE(face, background) << "the face stands out from the strip";
    EXPECT_EQ(colour(fullScreen.bottomRight()), background) << "Full Screen's rounded corner";
    struct TPoint
    {
        const char* Where;
        QPoint Point;
        std::string Expected;
    };
    for (const TPoint& c : {TPoint{"top left", webPad.topLeft(), face},
                            {"top right", webPad.topRight(), face},
                            {"bottom right", webPad.bottomRight(), face},
                            {"middle of the left edge", {webPad.left(), webPad.center().y()}, face},
                            {"bottom left, rounded", webPad.bottomLeft(), background}})
        EXPECT_EQ(colour(c.Point), c.Expected) << c.Where;
}

// With several addresses the panel goes through them, its QR code following, at one size, and
// copies the one it shows; with one, there is nothing to go through.
TEST(WebPadPanel, GoesThroughTheAddressesAndCopiesTheOneShown)
{
    if (!HaveZbar())
        GTEST_SKIP() << NoZbar;
    // Of different lengths, the first one's code a size larger.
    const QStringList addresses = {"http://192.168.100.200:47180/#" + Token + Token,
                                   "http://10.0.0.7:47180/#" + Token,
                                   "http://172.20.1.3:47180/#" + Token};
    ASSERT_NE(QrCodeImage(addresses[0], 1).size(), QrCodeImage(addresses[1], 1).size());
    QWidget owner;
    TWebPadPanel panel(&owner);
    panel.SetAddresses(addresses);
    panel.show();
    auto* text = panel.findChild<QLabel*>(QStringLiteral("webPadAddress"));
    auto* next = panel.findChild<QPushButton*>(QStringLiteral("webPadNext"));
    auto* copy = panel.findChild<QPushButton*>(QStringLiteral("webPadCopy"));
    ASSERT_TRUE(text && next && copy);
    EXPECT_TRUE(text->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    ASSERT_TRUE(next->isVisible());
    const QSize size = panel.size();

    for (int shown : {0, 1, 2, 0}) {
        EXPECT_EQ(panel.Address(), addresses[shown]);
        EXPECT_EQ(text->text(), addresses[shown]);
        EXPECT_EQ(QrText(panel), addresses[shown]);
        EXPECT_EQ(panel.size(), size) << "it stays where it opened";
        next->click();
    }
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), addresses[1]);

    // Asked again: the one shown stays while it is offered; else the first is shown.
    panel.SetAddresses({addresses[2], addresses[1]});
    EXPECT_EQ(panel.Address(), addresses[1]);
    panel.SetAddresses({addresses[0]});
    EXPECT_EQ(panel.Address(), addresses[0]);
    EXPECT_FALSE(next->isVisible());
}

// In a namespace of its own with two interfaces: a bridge with an address, listed first, and a
// veth end with an address and the default route. The panel's QR code names the veth's address;
// the bridge's is not offered at all.
TEST(WebPadPanel, QrCodeNamesTheDefaultRouteInterfaceNotABridgeBeforeIt)
{
    if (const QString why = TTestNamespaces::Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    if (!HaveZbar())
        GTEST_SKIP() << NoZbar;
    TTestNamespaces namespaces;
    const QString ns = QStringLiteral("qlqr%1").arg(::getpid());
    const auto in = [&](QStringList arguments) {
        return namespaces.Ip(QStringList{"-n", ns} + arguments);
    };
    // The bridge is made first, so it comes first in the system's list; a port keeps it running.
    ASSERT_TRUE(
        namespaces.Add(ns) && in({"link", "set", "lo", "up"}) &&
        in({"link", "add", "br0", "type", "bridge"}) &&
        in({"addr", "add", "10.88.1.1/24", "dev", "br0"}) && in({"link", "set", "br0", "up"}) &&
        in({"link", "add", "port0", "type", "veth", "peer", "name", "port1"}) &&
        in({"link", "set", "port0", "master", "br0", "up"}) && in({"link", "set", "port1", "up"}) &&
        in({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}) &&
        in({"addr", "add", "10.88.2.5/24", "dev", "lan0"}) && in({"link", "set", "lan0", "up"}) &&
        in({"link", "set", "lan1", "up"}) &&
        in({"route", "add", "default", "via", "10.88.2.1", "dev", "lan0"}))
        << namespaces.Error().toStdString();

    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("panel.png"));
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList command = TTestNamespaces::In(ns) + QStringList{WEBPAD_PANEL_PROBE, picture};
    probe.start(command.first(), command.mid(1));
    ASSERT_TRUE(probe.waitForFinished(30000));
    ASSERT_EQ(probe.exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << lines.join(" | ").toStdString();
    const QString shown = lines[0].section(' ', 1);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("http://10.88.2.5:"))) << shown.toStdString();
    EXPECT_EQ(lines[1], "offered " + shown);
    EXPECT_EQ(QrText(picture), shown);
}

} // namespace

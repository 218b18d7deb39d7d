// The manager's certificate and key: made once, kept privately, used again; and the code both ends
// of a pairing show.
#include "linkcertificate.h"
#include "linkpins.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QFile::Permissions PermissionsOf(const QString& path)
{
    // The Owner and User flags say the same for the process's own files; Owner is what counts.
    return QFile::permissions(path) & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                       QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

struct LinkCertificate : ::testing::Test
{
    QTemporaryDir home;
    QString folder = home.filePath(QStringLiteral("data/identity"));
    QString keyPath = QDir(folder).filePath(QLatin1String(TLinkCertificate::KeyFile));
    QString certificatePath =
        QDir(folder).filePath(QLatin1String(TLinkCertificate::CertificateFile));
    QString error;
};

TEST_F(LinkCertificate, IsMadeOnceKeptPrivatelyAndUsedAgain)
{
    const auto made = TLinkCertificate::LoadOrCreate(folder, error);
    ASSERT_TRUE(made) << error.toStdString();
    EXPECT_EQ(made->Fingerprint().size(), 32);
    EXPECT_FALSE(made->Key().isNull());
    EXPECT_EQ(PermissionsOf(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(PermissionsOf(keyPath), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(PermissionsOf(certificatePath), QFile::ReadOwner | QFile::WriteOwner);

    const auto again = TLinkCertificate::LoadOrCreate(folder, error);
    ASSERT_TRUE(again) << error.toStdString();
    EXPECT_EQ(again->Fingerprint(), made->Fingerprint());
    EXPECT_EQ(again->Key().toPem(), made->Key().toPem());
    EXPECT_EQ(again->Salt(), made->Salt());
    EXPECT_EQ(made->Salt().size(), TLinkCertificate::SaltSize);

    QTemporaryDir elsewhere;
    const auto other = TLinkCertificate::LoadOrCreate(elsewhere.path(), error);
    ASSERT_TRUE(other) << error.toStdString();
    EXPECT_NE(other->Fingerprint(), made->Fingerprint());
    EXPECT_NE(other->Salt(), made->Salt());
    const auto transient = TLinkCertificate::CreateTransient(error);
    ASSERT_TRUE(transient) << error.toStdString();
    EXPECT_NE(transient->Fingerprint(), made->Fingerprint());
    EXPECT_EQ(transient->Salt().size(), TLinkCertificate::SaltSize);
}

// The manager identifier a fingerprint gives, as docs/protocol.md has it.
TEST(LinkCertificateId, IsTheFingerprintsHeadAsAVersion8Uuid)
{
    QByteArray fingerprint;
    for (int i = 0x40; i < 0x60; ++i)
        fingerprint += char(i);
    EXPECT_EQ(TLinkCertificate::ManagerIdOf(fingerprint),
              QUuid::fromString(QStringLiteral("40414243-4445-8647-8849-4a4b4c4d4e4f")));
    // A connection without a certificate has no fingerprint, and so no manager's identifier.
    EXPECT_TRUE(TLinkCertificate::ManagerIdOf({}).isNull());
    EXPECT_TRUE(TLinkCertificate::ManagerIdOf(fingerprint.left(16)).isNull());
}

TEST_F(LinkCertificate, AKeyOthersCouldReadIsMadePrivateAgain)
{
    ASSERT_TRUE(TLinkCertificate::LoadOrCreate(folder, error));
    QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                       QFile::ReadOther);
    ASSERT_TRUE(TLinkCertificate::LoadOrCreate(folder, error));
    EXPECT_EQ(PermissionsOf(keyPath), QFile::ReadOwner | QFile::WriteOwner);
}

// What cannot be used is reported and left alone: replacing it would silently break every
// pairing made with it.
TEST_F(LinkCertificate, WhatCannotBeUsedIsReportedAndLeftAlone)
{
    ASSERT_TRUE(TLinkCertificate::LoadOrCreate(folder, error));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(TLinkCertificate::LoadOrCreate(elsewhere.path(), error));
    const QString otherKey =
        QDir(elsewhere.path()).filePath(QLatin1String(TLinkCertificate::KeyFile));

    const auto contentOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto replace = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    const QByteArray key = contentOf(keyPath);
    const struct
    {
        const char* what;
        QByteArray keyBytes;
        const char* expected;
    } cases[] = {
        {"damaged key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "damaged"},
        {"another identity's key", contentOf(otherKey), "damaged"},
        {"no key", {}, "cannot read"},
    };
    // A salt of the wrong length is damaged too.
    const QString saltPath = QDir(folder).filePath(QLatin1String(TLinkCertificate::SaltFile));
    const QByteArray salt = contentOf(saltPath);
    replace(saltPath, "0011");
    EXPECT_FALSE(TLinkCertificate::LoadOrCreate(folder, error));
    EXPECT_TRUE(error.contains(QLatin1String("damaged"))) << error.toStdString();
    replace(saltPath, salt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.keyBytes.isEmpty())
            QFile::remove(keyPath);
        else
            replace(keyPath, c.keyBytes);
        const QByteArray certificate = contentOf(certificatePath);
        error.clear();
        EXPECT_FALSE(TLinkCertificate::LoadOrCreate(folder, error));
        EXPECT_TRUE(error.contains(QLatin1String(c.expected))) << error.toStdString();
        EXPECT_EQ(contentOf(certificatePath), certificate);
        EXPECT_EQ(contentOf(keyPath), c.keyBytes);
        replace(keyPath, key);
    }
    EXPECT_TRUE(TLinkCertificate::LoadOrCreate(folder, error)) << "usable again once mended";
}

// The vectors docs/protocol.md gives, computed from its formula with Python's hashlib.
TEST(VerificationCode, MatchesTheDocumentedVectorsWhicheverEndComputesIt)
{
    const QByteArray a =
        QByteArray::fromHex("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    const QByteArray b =
        QByteArray::fromHex("3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d");
    EXPECT_EQ(VerificationCode(a, b), QStringLiteral("022674"));
    EXPECT_EQ(VerificationCode(b, a), QStringLiteral("022674"));
    EXPECT_EQ(VerificationCode(QByteArray(32, '\0'), QByteArray(32, '\xff')),
              QStringLiteral("875497"));
}

} // namespace

namespace {

struct LinkPins : ::testing::Test
{
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("pins"));
    QString error;
    QUuid desktop = QUuid::createUuid(), other = QUuid::createUuid();
    TLinkPins::TPin first{QByteArray(32, '\x11'), QHostAddress(QStringLiteral("10.0.0.1")), 47111};
    TLinkPins::TPin second{QByteArray(32, '\x22'), QHostAddress(QStringLiteral("10.0.0.2")), 47111};
    TLinkPins::TPin third{QByteArray(32, '\x33'), QHostAddress(QStringLiteral("10.0.0.3")), 47112};
};

TEST_F(LinkPins, AreKeptPrivatelyAcrossLoads)
{
    TLinkPins pins(path);
    ASSERT_TRUE(pins.Load(error)) << "no file yet: no pins";
    EXPECT_FALSE(pins.Find(desktop));
    ASSERT_TRUE(pins.Pin(desktop, first, error)) << error.toStdString();
    ASSERT_TRUE(pins.Pin(other, third, error)) << error.toStdString();
    ASSERT_TRUE(pins.Pin(desktop, second, error)) << "a new pin replaces the old one";
    EXPECT_EQ(PermissionsOf(path), QFile::ReadOwner | QFile::WriteOwner);

    TLinkPins again(path);
    ASSERT_TRUE(again.Load(error)) << error.toStdString();
    EXPECT_EQ(again.Find(desktop), second);
    EXPECT_EQ(again.Find(other), third);
    EXPECT_EQ(again.PinnedAt(second.Address, second.Port), desktop);
    EXPECT_FALSE(again.PinnedAt(first.Address, first.Port)) << "moved away from there";
    EXPECT_FALSE(again.PinnedAt(third.Address, 47111)) << "another port";
    ASSERT_TRUE(again.Forget(desktop, error));
    TLinkPins last(path);
    ASSERT_TRUE(last.Load(error));
    EXPECT_FALSE(last.Find(desktop));
    EXPECT_EQ(last.Find(other), third);

    // Another manager reached where a pinned one was takes its place there.
    ASSERT_TRUE(
        last.Pin(desktop, TLinkPins::TPin{first.Fingerprint, third.Address, third.Port}, error));
    EXPECT_FALSE(last.Find(other));
    EXPECT_EQ(last.PinnedAt(third.Address, third.Port), desktop);
}

// Two runs of a program at once: neither loses what the other pinned or forgot meanwhile.
TEST_F(LinkPins, ARunKeepsWhatAnotherRunWroteMeanwhile)
{
    TLinkPins one(path), two(path);
    ASSERT_TRUE(one.Load(error));
    ASSERT_TRUE(two.Load(error));
    ASSERT_TRUE(one.Pin(desktop, first, error)) << error.toStdString();
    ASSERT_TRUE(two.Pin(other, third, error)) << error.toStdString();
    EXPECT_EQ(two.Find(desktop), first);
    ASSERT_TRUE(one.Forget(other, error)) << error.toStdString();

    TLinkPins after(path);
    ASSERT_TRUE(after.Load(error));
    EXPECT_EQ(after.Find(desktop), first);
    EXPECT_FALSE(after.Find(other));
}

// A pin keeps when it was last used; a file written before that was kept reads as never used.
TEST_F(LinkPins, KeepTheTimeOfTheLastUseAndReadFilesWithout)
{
    const QByteArray id = desktop.toByteArray(QUuid::WithoutBraces);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(id + ' ' + first.Fingerprint.toHex() + " 10.0.0.1:47111\n");
    file.close();
    TLinkPins pins(path);
    ASSERT_TRUE(pins.Load(error)) << error.toStdString();
    EXPECT_EQ(pins.Find(desktop), first);
    EXPECT_EQ(pins.Find(desktop)->LastUsedMs, 0);

    TLinkPins::TPin used = third;
    used.LastUsedMs = 1'800'000'000'123;
    ASSERT_TRUE(pins.Pin(other, used, error)) << error.toStdString();
    TLinkPins again(path);
    ASSERT_TRUE(again.Load(error)) << error.toStdString();
    EXPECT_EQ(again.Find(other), used);
    EXPECT_EQ(again.Find(desktop), first);
}

TEST_F(LinkPins, AFileThatIsNotPinsIsReportedAndLeftAlone)
{
    const QByteArray id = desktop.toByteArray(QUuid::WithoutBraces);
    const QByteArray hex = first.Fingerprint.toHex();
    const QByteArray good = id + ' ' + hex + " 10.0.0.1:47111\n";
    const QByteArray cases[] = {
        good + "not a pin\n",
        id + ' ' + hex.left(62) + " 10.0.0.1:47111\n",
        "{" + id + "} zz" + hex + " 10.0.0.1:47111\n",
        id + ' ' + hex + '\n',
        id + ' ' + hex + " 10.0.0.1\n",
        id + ' ' + hex + " somewhere:47111\n",
        good.trimmed() + " soon\n",
        good.trimmed() + " -1\n",
        good.trimmed() + " 1 2\n",
    };
    for (const QByteArray& text : cases) {
        SCOPED_TRACE(text.toStdString());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        TLinkPins pins(path);
        error.clear();
        EXPECT_FALSE(pins.Load(error));
        EXPECT_TRUE(error.contains(
            QStringLiteral("not an identifier, a fingerprint, an address and a time")))
            << error.toStdString();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), text);
    }
}

} // namespace

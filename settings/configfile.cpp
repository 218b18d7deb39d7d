#include "configfile.h"

#include "networktext.h"
#include "settingslog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>

namespace {

const QString PasswordKey = QStringLiteral("link/password");
// Keys whose values are secrets: the file that holds one must be its owner's alone.
const QStringList SecretKeys{PasswordKey, QStringLiteral("room/broker"),
                             QStringLiteral("room/secret")};

// A value as it was written: QSettings splits a value with unquoted commas into a list.
QString TextOf(const QVariantMap& values, const QString& key)
{
    return values.value(key).toStringList().join(QLatin1Char(','));
}

template <typename T, typename Parse>
void ReadValue(const QVariantMap& values, const QString& key, T& target, Parse parse)
{
    if (!values.contains(key))
        return;
    const QString text = TextOf(values, key);
    if (auto value = parse(text))
        target = *value;
    else
        qCWarning(lcSettings).noquote() << "ignoring" << key << "=" << text << "in"
                                        << TConfigFile::Path() << ": not a valid value";
}

// Why the file at path is not one of comments, [sections] and key = value lines (QSettings
// skips any other line without a word), or why it cannot be read; empty when it is fine.
QString ReadProblem(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    int number = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        ++number;
        const bool fits = line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
                          line.startsWith(QLatin1Char('#')) ||
                          (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) ||
                          line.indexOf(QLatin1Char('=')) > 0;
        if (!fits)
            return QStringLiteral("%1, line %2: \"%3\" is neither a [section] nor a key = value")
                .arg(path)
                .arg(number)
                .arg(NetworkText::OneLine(line.left(60)));
    }
    return {};
}

} // namespace

QString TConfigFile::Path()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("quendel/quendel.conf"));
}

bool TConfigFile::Load(QString& error)
{
    const QString path = Path();
    fValues.clear();
    if (!QFileInfo::exists(path))
        return true;
    if (error = ReadProblem(path); !error.isEmpty())
        return false;
    const QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        error = QStringLiteral("cannot read %1: not an INI file").arg(path);
        return false;
    }
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther;
    const bool secrets = std::any_of(SecretKeys.begin(), SecretKeys.end(),
                                     [&](const QString& key) { return settings.contains(key); });
    if (secrets && (QFileInfo(path).permissions() & others)) {
        error = QStringLiteral("%1 holds a password or a secret but others may read it; make it "
                               "yours alone with: chmod 600 '%1'")
                    .arg(path);
        return false;
    }
    for (const QString& key : settings.allKeys())
        fValues.insert(key, settings.value(key));
    return true;
}

TLinkSettings TConfigFile::LinkSettings() const
{
    TLinkSettings settings;
    ReadValue(fValues, QStringLiteral("link/discovery-port"), settings.DiscoveryPort,
              TLinkSettings::ParsePort);
    ReadValue(fValues, QStringLiteral("link/port"), settings.Port, TLinkSettings::ParsePort);
    ReadValue(fValues, QStringLiteral("link/broadcast"), settings.BroadcastAddresses,
              TLinkSettings::ParseAddressList);
    settings.Password = TextOf(fValues, PasswordKey);
    return settings;
}

QString TConfigFile::RecordingFolder() const
{
    return TextOf(fValues, QStringLiteral("recording/folder"));
}

QString TConfigFile::Room(const QString& key) const
{
    return TextOf(fValues, QStringLiteral("room/") + key);
}

#pragma once

#include "linksettings.h"

#include <QString>
#include <QVariantMap>

// The settings a user would rather not type every time, in $XDG_CONFIG_HOME/quendel/quendel.conf
// (an INI file read with QSettings):
//
//     [link]
//     port=47111
//     discovery-port=47110
//     broadcast=192.168.1.255
//     password="..."        (only in a file no one but its owner can read: chmod 600)
//     [recording]
//     folder="/home/me/Quendel recordings"
//     [room]
//     name="Room 4"
//     broker="mqtts://user:password@broker.example:8883"   (chmod 600, as the password)
//     secret="..."                                          (chmod 600, as the password)
//
// A value with a comma or with spaces at either end keeps them only in double quotes.
// Environment variables and command-line options override it.
class TConfigFile
{
public:
    static QString Path();

    // Reads the file; a missing file is an empty one. False, with a one-line reason in error,
    // for a file that holds a password and can be read or written by anyone but its owner.
    bool Load(QString& error);

    // The defaults with the file's link settings over them. A value that is not usable is
    // logged (never the password) and the default kept.
    TLinkSettings LinkSettings() const;
    // "recording/folder", or empty.
    QString RecordingFolder() const;
    // "room/name", "room/broker" or "room/secret" (`key` is the part after "room/"), or empty.
    QString Room(const QString& key) const;

private:
    QVariantMap fValues;
};

#pragma once

#include <QString>
#include <QStringList>

// Network namespaces that a test makes for itself with `ip` (as root), each deleted, with every
// interface in it, when this goes, whatever happened before.
class TTestNamespaces
{
public:
    TTestNamespaces() = default;
    TTestNamespaces(const TTestNamespaces&) = delete;
    TTestNamespaces& operator=(const TTestNamespaces&) = delete;
    ~TTestNamespaces();

    // Why namespaces cannot be made here; empty when they can.
    static QString Unavailable();
    // `ip netns add name`, deleted later.
    bool Add(const QString& name);
    // Runs `ip arguments`; false when it fails, and Error() says why.
    bool Ip(const QStringList& arguments);
    QString Error() const { return fError; }
    // The command prefix that runs a program inside `name`.
    static QStringList In(const QString& name) { return {"ip", "netns", "exec", name}; }

private:
    QStringList fNames;
    QString fError;
};

#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>

// The frame bytes the readers of one manager may hold beyond their own share, all together and
// per source address, so that no address can take what the others need. A reader whose frame does
// not fit waits for Freed() rather than giving up. On the network thread only.
class TByteBudget : public QObject
{
    Q_OBJECT

public:
    TByteBudget(qint64 limit, qint64 perAddressLimit) : fLimit(limit), fPerAddress(perAddressLimit)
    {}
    explicit TByteBudget(qint64 limit) : TByteBudget(limit, limit) {}

    bool Take(const QHostAddress& holder, qint64 bytes);
    void Give(const QHostAddress& holder, qint64 bytes);
    qint64 Used() const { return fUsed; }

Q_SIGNALS:
    // Bytes were given back: readers waiting may try again.
    void Freed();

private:
    const qint64 fLimit;
    const qint64 fPerAddress;
    qint64 fUsed = 0;
    QHash<QHostAddress, qint64> fHeld;
};

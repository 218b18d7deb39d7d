#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

// The head of one HTTP/1.x request, parsed as its bytes arrive and held to WebPadLimits: the
// request line, each header line, the number of headers and the head's whole size. A request
// may carry no body; only GET is understood. The answer to a request it refuses is its status.
class THttpRequestHead
{
public:
    enum class TState
    {
        Incomplete,
        Complete,
        Refused,
    };

    // Parses on: `received` is every byte of the connection so far, of which earlier calls saw
    // a prefix. Each byte is looked at once.
    TState Read(const QByteArray& received);

    TState State() const { return fState; }
    // When refused: the HTTP status (400, 405, 413, 414 or 431) and why.
    int Status() const { return fStatus; }
    const QString& Why() const { return fWhy; }
    // When complete: the head's size in bytes, its target and its headers.
    qsizetype Size() const { return fLineStart; }
    const QByteArray& Target() const { return fTarget; }
    // The value of header `name` (any case), trimmed; empty when absent.
    QByteArray Header(const QByteArray& name) const;
    bool Has(const QByteArray& name) const;

private:
    TState Refuse(int status, const QString& why);
    void ReadRequestLine(const QByteArray& line);
    void ReadHeaderLine(const QByteArray& line);
    void Finish();

    TState fState = TState::Incomplete;
    int fStatus = 0;
    QString fWhy;
    qsizetype fLineStart = 0; // where the line being read begins
    bool fRequestLineRead = false;
    QByteArray fTarget;
    QList<std::pair<QByteArray, QByteArray>> fHeaders; // names in lower case
};

/*
 * Parses a request head line by line from a buffer that grows between calls. Read cuts the next
 * line at its LF and hands it to ReadRequestLine, ReadHeaderLine or, at the empty line, Finish,
 * which decides whether the head is complete. These return nothing: they report a fault through
 * Refuse, and the changed fState ends Read's loop. fLineStart keeps the position between calls, so
 * the caller must not drop bytes from the front meanwhile.
 */
#include "httprequesthead.h"

#include "webpadlimits.h"

namespace {

// RFC 9110's token characters, which a method and a header name are made of.
bool IsToken(const QByteArray& text)
{
    static constexpr char Punctuation[] = "!#$%&'*+-.^_`|~";
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(Punctuation, c))
            return false;
    // An empty text is no token, so a header line that starts with its colon is refused.
    return !text.isEmpty();
}

} // namespace

THttpRequestHead::TState THttpRequestHead::Read(const QByteArray& received)
{
    using namespace WebPadLimits;
    while (fState == TState::Incomplete) {
        const qsizetype cap = fRequestLineRead ? MaxHeaderLine : MaxRequestLine;
        const qsizetype end = received.indexOf('\n', fLineStart);
        // Without an LF yet, this is the length of the part received, so an endless line is
        // refused once it passes its cap.
        const qsizetype length = (end < 0 ? received.size() : end) - fLineStart;
        // A line counts its CR; its LF ends it.
        if (length > cap)
            return fRequestLineRead
                       ? Refuse(431, QStringLiteral("a header line over %1 bytes").arg(cap))
                       : Refuse(414, QStringLiteral("a request line over %1 bytes").arg(cap));
        if ((end < 0 ? received.size() : end + 1) > MaxHeadBytes)
            return Refuse(431, QStringLiteral("a request head over %1 bytes").arg(MaxHeadBytes));
        if (end < 0)
            return fState;
        QByteArray line = received.mid(fLineStart, length);
        if (line.endsWith('\r'))
            line.chop(1);
        // Moved on before the line is parsed, so that at the empty line it already is the head's
        // size: for "GET / HTTP/1.1" CR LF CR LF it goes 0, 16, 18.
        fLineStart = end + 1;
        if (!fRequestLineRead)
            ReadRequestLine(line);
        else if (line.isEmpty())
            Finish();
        else
            ReadHeaderLine(line);
    }
    return fState;
}

QByteArray THttpRequestHead::Header(const QByteArray& name) const
{
    const QByteArray lower = name.toLower();
    for (const auto& [key, value] : fHeaders)
        if (key == lower)
            return value;
    return {};
}

bool THttpRequestHead::Has(const QByteArray& name) const
{
    const QByteArray lower = name.toLower();
    return std::any_of(fHeaders.begin(), fHeaders.end(),
                       [&](const auto& header) { return header.first == lower; });
}

THttpRequestHead::TState THttpRequestHead::Refuse(int status, const QString& why)
{
    fState = TState::Refused;
    fStatus = status;
    fWhy = why;
    return fState;
}

void THttpRequestHead::ReadRequestLine(const QByteArray& line)
{
    fRequestLineRead = true;
    const QList<QByteArray> parts = line.split(' ');
    // Two spaces in a row make an empty fourth part, which is refused here too.
    if (parts.size() != 3 || !IsToken(parts[0]) || !parts[1].startsWith('/') ||
        (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
        Refuse(400, QStringLiteral("not an HTTP/1 request line"));
        return;
    }
    if (parts[0] != "GET") {
        Refuse(405, QStringLiteral("only GET is served"));
        return;
    }
    fTarget = parts[1];
}

void THttpRequestHead::ReadHeaderLine(const QByteArray& line)
{
    const qsizetype colon = line.indexOf(':');
    const QByteArray name = line.left(colon);
    // A space before the colon, or at the start of a continuation line, makes the name no token.
    if (colon < 0 || !IsToken(name)) {
        Refuse(400, QStringLiteral("not a header line"));
        return;
    }
    if (fHeaders.size() >= WebPadLimits::MaxHeaders) {
        Refuse(431, QStringLiteral("over %1 header lines").arg(WebPadLimits::MaxHeaders));
        return;
    }
    fHeaders.append({name.toLower(), line.mid(colon + 1).trimmed()});
}

void THttpRequestHead::Finish()
{
    // A body would have to be read to find the next request: none is accepted at all.
    const QByteArray length = Header("content-length");
    // Header is empty for an absent header too, hence Has: a Content-Length without a value is
    // refused, a missing one is not.
    if (Has("transfer-encoding") || (Has("content-length") && length != "0")) {
        Refuse(413, QStringLiteral("a request with a body"));
        return;
    }
    fState = TState::Complete;
}

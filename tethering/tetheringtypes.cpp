#include "tetheringtypes.h"

#include "linkwire.h"
#include "networktext.h"

QHostAddress Ipv4Form(const QHostAddress& address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

TResourceValue::TResourceValue(TResourceKind kind, const QByteArray& bytes) : fKind(kind)
{
    if (kind == TResourceKind::String)
        fString = QString::fromUtf8(bytes);
    else
        fStream = std::make_unique<TMemoryStream>(bytes);
}

bool TLinkResult::WrongPassword() const
{
    return RefusalCode == quint8(TRefusalCode::BadPassword);
}

bool TLinkResult::Busy() const
{
    // A connection back that the other side's key derivations had no room for says so in its
    // text, after the address it could not connect back to.
    return RefusalCode == quint8(TRefusalCode::Busy) ||
           (RefusalCode == quint8(TRefusalCode::BackConnectionFailed) &&
            Text.contains(QLatin1String(": busy: ")));
}

QString TLinkResult::Reason() const
{
    // Not a refusal: the text says what failed on this side.
    if (RefusalCode == 0)
        return Text;
    switch (TRefusalCode(RefusalCode)) {
    case TRefusalCode::Malformed:
        return QStringLiteral("the other side could not read the request");
    case TRefusalCode::BadPassword:
        return QStringLiteral("wrong password");
    case TRefusalCode::NotPaired:
        return QStringLiteral("not paired");
    case TRefusalCode::UnknownProfile:
        return QStringLiteral("unknown profile");
    case TRefusalCode::BackConnectionFailed:
        return Text.isEmpty() ? QStringLiteral("the other side could not connect back")
                              : QStringLiteral("the other side could not connect back (%1)")
                                    .arg(NetworkText::OneLine(Text));
    case TRefusalCode::Unexpected:
        return QStringLiteral("the other side did not expect the request");
    case TRefusalCode::Busy:
        return QStringLiteral("the other side is busy; try again later");
    }
    return QStringLiteral("refused (code %1): %2").arg(RefusalCode).arg(Text);
}

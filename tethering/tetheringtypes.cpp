#include "tetheringtypes.h"

TResourceValue::TResourceValue(TResourceKind kind, const QByteArray& bytes) : fKind(kind)
{
    if (kind == TResourceKind::String)
        fString = QString::fromUtf8(bytes);
    else
        fStream = std::make_unique<TMemoryStream>(bytes);
}

QString TLinkResult::Reason() const
{
    // The codes of docs/protocol.md, 4.1; the other side's text says more, for the log.
    switch (RefusalCode) {
    case 0:
        return Text;
    case 1:
        return QStringLiteral("the other side could not read the request");
    case 3:
        return QStringLiteral("wrong password");
    case 4:
        return QStringLiteral("not paired");
    case 5:
        return QStringLiteral("unknown profile");
    case 6:
        return QStringLiteral("the other side could not connect back");
    case 7:
        return QStringLiteral("the other side did not expect the request");
    case 8:
        return QStringLiteral("the other side is busy; try again later");
    default:
        return QStringLiteral("refused (code %1): %2").arg(RefusalCode).arg(Text);
    }
}

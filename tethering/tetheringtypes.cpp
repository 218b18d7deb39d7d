#include "tetheringtypes.h"

TResourceValue::TResourceValue(TResourceKind kind, const QByteArray& bytes) : fKind(kind)
{
    if (kind == TResourceKind::String)
        fString = QString::fromUtf8(bytes);
    else
        fStream = std::make_unique<TMemoryStream>(bytes);
}

/*
 * Keeps bytes in memory with one position that reads and writes share and move forward.
 */
#include "stream.h"

#include <algorithm>
#include <cstring>

void TMemoryStream::SetPosition(std::int64_t position)
{
    fPosition = std::clamp<std::int64_t>(position, 0, fBytes.size());
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count)
{
    const std::int64_t n = std::clamp<std::int64_t>(count, 0, Remaining());
    if (n > 0) {
        std::memcpy(buffer, fBytes.constData() + fPosition, static_cast<size_t>(n));
        fPosition += n;
    }
    return n;
}

const std::byte* TMemoryStream::Peek(std::int64_t count) const
{
    // All or nothing, unlike Read: with 3 bytes left and 5 asked for, Read copies 3 and this
    // returns null.
    if (count < 0 || count > Remaining())
        return nullptr;
    return reinterpret_cast<const std::byte*>(fBytes.constData()) + fPosition;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count)
{
    if (count <= 0)
        return 0;
    const std::int64_t end = fPosition + count;
    // Grows only past the end: 4 bytes written at position 8 of 10 overwrite two and extend the
    // size to 12.
    if (end > fBytes.size())
        fBytes.resize(end);
    std::memcpy(fBytes.data() + fPosition, buffer, static_cast<size_t>(count));
    fPosition = end;
    return count;
}

void TMemoryStream::Reset()
{
    fBytes.resize(0);
    fPosition = 0;
}

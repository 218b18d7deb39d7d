#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// A sequence of bytes with a current position. Read and Write move the position on and return
// how many bytes they moved; neither throws.
class TStream
{
public:
    virtual ~TStream() = default;

    virtual std::int64_t Size() const = 0;
    virtual std::int64_t Position() const = 0;
    virtual void SetPosition(std::int64_t position) = 0;

    // Copies up to count bytes from the current position into buffer.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    // Copies count bytes from buffer to the current position, growing the stream as needed.
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;

    std::int64_t Remaining() const { return Size() - Position(); }

    // The next count bytes where they lie, for a stream that holds them in memory, else null.
    // A reader may copy straight from there into its own objects and then Skip them, which
    // spares it a buffer it would have to fill first.
    virtual const std::byte* Peek(std::int64_t count) const
    {
        (void)count;
        return nullptr;
    }
    void Skip(std::int64_t count) { SetPosition(Position() + count); }
};

// A stream held in memory.
class TMemoryStream final : public TStream
{
public:
    TMemoryStream() = default;
    explicit TMemoryStream(QByteArray bytes) : fBytes(std::move(bytes)) {}

    std::int64_t Size() const override { return fBytes.size(); }
    std::int64_t Position() const override { return fPosition; }
    void SetPosition(std::int64_t position) override;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    const std::byte* Peek(std::int64_t count) const override;

    const QByteArray& Bytes() const { return fBytes; }
    // Drops the contents and rewinds, keeping the allocation for reuse.
    void Reset();

private:
    QByteArray fBytes;
    std::int64_t fPosition = 0;
};

/*
 * A ring of kSize bytes with atomic read and write indices: producers append whole blocks with
 * PutBuffer and the consumer takes bytes with Get, each side holding the recursive lock around its
 * sequence.
 */
#include "x10ctl/buffer.h"

#include "x10ctl/codes.h"

#include <string>

namespace x10 {
namespace {

int32_t advance(int32_t index)
{
    return (index + 1) % TvyrX10Buffer::kSize;
}

}  // namespace

int TvyrX10Buffer::Count() const
{
    // Adding kSize keeps the difference non-negative: write 3 and read 1020 give (3 - 1020 + 1024)
    // % 1024 = 7.
    return (write_.load() - read_.load() + kSize) % kSize;
}

void TvyrX10Buffer::Put(uint8_t byte)
{
    PutBuffer(&byte, 1);
}

void TvyrX10Buffer::PutBuffer(const uint8_t* bytes, int count)
{
    if (count <= 0)
        return;
    if (count > kCapacity - Count())
        throw EvyrX10("Queue full: no room for " + std::to_string(count) + " more bytes");
    // Bytes go in through a local index and write_ moves once at the end, so HasData sees the
    // whole block at once.
    int32_t w = write_.load();
    for (int i = 0; i < count; ++i) {
        data_[static_cast<size_t>(w)] = bytes[i];
        w = advance(w);
    }
    write_.store(w);
}

uint8_t TvyrX10Buffer::Get()
{
    const int32_t r = read_.load();
    if (r == write_.load())
        throw EvyrX10("No data available on queue");
    const uint8_t byte = data_[static_cast<size_t>(r)];
    read_.store(advance(r));
    return byte;
}

bool TvyrX10Buffer::HasData() const
{
    return read_.load() != write_.load();
}

void TvyrX10Buffer::Clear()
{
    read_.store(write_.load());
}

int TvyrX10Buffer::ReadPosition() const
{
    return read_.load();
}

void TvyrX10Buffer::SetReadPosition(int position)
{
    read_.store(((position % kSize) + kSize) % kSize);
}

}  // namespace x10

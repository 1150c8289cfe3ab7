/*
 * Exercises a byte ring queue that wraps its indices at 1024. Get on an empty queue throws and
 * leaves the read position unchanged. Put and PutBuffer on a full queue throw without overwriting
 * anything, and PutBuffer adds a block whole or not at all. Clear empties the queue, and
 * SetReadPosition rewinds the reader to a saved mark. The queue also works as a recursive lock, so
 * std::lock_guard can hold a writer's whole block together across threads.
 */
#include "x10ctl/buffer.h"
#include "x10ctl/codes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace x10 {
namespace {

// The read position is compared before and after, so a failed Get must not advance it.
void expectEmptyGetFails(TvyrX10Buffer& q)
{
    const int before = q.ReadPosition();
    try {
        q.Get();
        ADD_FAILURE() << "Get on an empty queue returned";
    } catch (const EvyrX10& e) {
        EXPECT_EQ(e.message(), "No data available on queue");
    }
    EXPECT_EQ(q.ReadPosition(), before);
}

TEST(TvyrX10Buffer, NewQueueIsEmpty)
{
    TvyrX10Buffer q;
    EXPECT_FALSE(q.HasData());
    expectEmptyGetFails(q);
}

TEST(TvyrX10Buffer, WrapsAt1024)
{
    TvyrX10Buffer q;
    for (int i = 0; i < 1020; ++i)
        q.Put(0);
    for (int i = 0; i < 1020; ++i)
        q.Get();
    ASSERT_EQ(q.ReadPosition(), 1020);
    for (uint8_t b = 1; b <= 10; ++b)
        q.Put(b);
    for (uint8_t b = 1; b <= 10; ++b)
        EXPECT_EQ(q.Get(), b);
    // Reading 1020 + 10 bytes leaves the index at 1030 − 1024 = 6.
    EXPECT_EQ(q.ReadPosition(), 6);
    EXPECT_FALSE(q.HasData());
    q.Put(42);  // the write index ended at 6 as well
    EXPECT_EQ(q.ReadPosition(), 6);
    EXPECT_EQ(q.Get(), 42);
}

TEST(TvyrX10Buffer, ClearAndReadPosition)
{
    TvyrX10Buffer q;
    const uint8_t three[] = {1, 2, 3};
    q.PutBuffer(three, 3);
    q.Clear();
    EXPECT_FALSE(q.HasData());
    q.Put(9);
    EXPECT_EQ(q.Get(), 9);

    q.PutBuffer(three, 3);
    // Rewinding to the mark re-reads bytes already taken, so Get does not erase them.
    const int mark = q.ReadPosition();
    EXPECT_EQ(q.Get(), 1);
    EXPECT_EQ(q.Get(), 2);
    q.SetReadPosition(mark);
    EXPECT_EQ(q.Get(), 1);
    EXPECT_EQ(q.Get(), 2);
    EXPECT_EQ(q.Get(), 3);
}

TEST(TvyrX10Buffer, FullQueueRefusesWithoutOverwriting)
{
    TvyrX10Buffer q;
    for (int i = 0; i < TvyrX10Buffer::kCapacity; ++i)
        q.Put(static_cast<uint8_t>(i));
    EXPECT_THROW(q.Put(0xFF), EvyrX10);
    EXPECT_EQ(q.Count(), TvyrX10Buffer::kCapacity);

    // A block that does not fit goes in not at all, even when part of it would.
    q.Get();
    q.Get();
    const uint8_t block[] = {0xAA, 0xBB, 0xCC};
    // Only two places are free, so the three-byte block is refused entirely, and the count stays
    // at capacity − 2.
    EXPECT_THROW(q.PutBuffer(block, 3), EvyrX10);
    EXPECT_EQ(q.Count(), TvyrX10Buffer::kCapacity - 2);

    // The two earliest bytes are gone, so the survivors come back in order from 2 upward,
    // untouched by the refused puts.
    for (int i = 2; i < TvyrX10Buffer::kCapacity; ++i)
        ASSERT_EQ(q.Get(), static_cast<uint8_t>(i));
    EXPECT_FALSE(q.HasData());
}

TEST(TvyrX10Buffer, LockIsRecursiveAndGuardsWritersAcrossThreads)
{
    TvyrX10Buffer q;
    {
        // std::lock_guard needs lock and unlock on the queue. Taking the lock a second time on the
        // same thread must not deadlock.
        std::lock_guard outer(q);
        std::lock_guard inner(q);  // a handler on the serve thread may lock again
        q.Put(1);
    }
    q.Get();

    // Two writers putting two-byte blocks under the lock never interleave them.
    auto writer = [&q](uint8_t tag) {
        for (int i = 0; i < 200; ++i) {
            std::lock_guard guard(q);
            const uint8_t block[] = {tag, tag};
            q.PutBuffer(block, 2);
        }
    };
    std::vector<uint8_t> seen;
    std::thread reader([&] {
        // 800 is 2 writers × 200 blocks × 2 bytes, so the reader stops only after every byte has
        // arrived.
        while (seen.size() < 800) {
            std::lock_guard guard(q);
            while (q.HasData())
                seen.push_back(q.Get());
        }
    });
    std::thread a(writer, 0x11), b(writer, 0x22);
    a.join();
    b.join();
    reader.join();
    // Each block starts at an even offset, so a split block shows up as a pair with different
    // tags.
    for (size_t i = 0; i < seen.size(); i += 2)
        ASSERT_EQ(seen[i], seen[i + 1]) << "block split at " << i;
}

}  // namespace
}  // namespace x10

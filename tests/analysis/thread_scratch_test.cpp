// The buffers a thread keeps between kernel calls: reused, grown, never shared while in use.

#include "analysis/thread_scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace pca::detail {
namespace {

struct Tag;
struct OtherTag;

TEST(ThreadScratch, AThreadReusesItsBufferAndNeverSharesOneInUse) {
  const int32_t* kept = nullptr;
  {
    const ThreadScratch<int32_t, Tag> outer(100);
    kept = outer.get();
    outer.get()[99] = 7;
    // A second one of the same tag while the first is alive gets a buffer of its own.
    const ThreadScratch<int32_t, Tag> nested(100);
    EXPECT_NE(nested.get(), outer.get());
    nested.get()[99] = 3;
    EXPECT_EQ(outer.get()[99], 7);
    // Another tag is another buffer.
    const ThreadScratch<int32_t, OtherTag> other(100);
    EXPECT_NE(other.get(), outer.get());
  }
  {
    const ThreadScratch<int32_t, Tag> again(60);  // no larger: the same buffer
    EXPECT_EQ(again.get(), kept);
  }
  {
    // Larger than the thread may keep: a buffer of its own, the kept one left as it was.
    const ThreadScratch<int32_t, Tag> huge(kKeptScratchBytes / sizeof(int32_t) + 1);
    EXPECT_NE(huge.get(), kept);
    huge.get()[kKeptScratchBytes / sizeof(int32_t)] = 1;
  }
  {
    const ThreadScratch<int32_t, Tag> after(100);
    EXPECT_EQ(after.get(), kept);
  }
  {
    ThreadScratch<int32_t, Tag> grown(1000);  // grown: every value writable
    for (int32_t k = 0; k < 1000; ++k) grown.get()[k] = k;
    EXPECT_EQ(grown.get()[999], 999);
  }
  // Another thread has a buffer of its own while this one's is kept.
  const int32_t* mine = nullptr;
  {
    const ThreadScratch<int32_t, Tag> held(10);
    mine = held.get();
  }
  const int32_t* theirs = nullptr;
  std::thread([&] {
    const ThreadScratch<int32_t, Tag> s(10);
    theirs = s.get();
  }).join();
  EXPECT_NE(theirs, mine);
}

}  // namespace
}  // namespace pca::detail

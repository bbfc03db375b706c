// Tagged allocator: the C allocator with a live-block count. The tags are
// accepted for the platform's sake; the count is what tests look at.
#include "mirqutil.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Relaxed order is enough for these counters: each is only a number, and no other data is
// published through them.
std::atomic<long> live_blocks{0};
std::atomic<long> skip_before_failing{0};
std::atomic<long> failures_left{0};

// After slab_fail_after(2, 1) two calls lower the skip count from 2 to 0 and succeed, the third
// uses up the one failure, and the fourth stops at the first test.
bool injected_failure() {
    if (failures_left.load(std::memory_order_relaxed) <= 0) return false;
    if (skip_before_failing.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
    // The old value is tested again because another thread may have taken the last failure since
    // the load above.
    return failures_left.fetch_sub(1, std::memory_order_relaxed) > 0;
}

}  // namespace

extern "C" void *slab_dcalloc(size_t count, size_t size, const char *, int) {
    if (injected_failure()) return nullptr;
    void *block = std::calloc(count, size);
    if (block) live_blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

extern "C" char *slab_dstrdup(const char *text, const char *module, int line) {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    // Going through slab_dcalloc counts the copy and lets injected failures reach it.
    auto *copy = static_cast<char *>(slab_dcalloc(1, n, module, line));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

extern "C" void slab_cbcontext_free(void *block, const char *, int) {
    if (!block) return;
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

extern "C" long slab_live_blocks(void) { return live_blocks.load(std::memory_order_relaxed); }

extern "C" void slab_fail_after(long skip, long count) {
    skip_before_failing.store(skip, std::memory_order_relaxed);
    failures_left.store(count, std::memory_order_relaxed);
}

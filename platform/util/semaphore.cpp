// Counting semaphores behind numeric handles: a handle that has been freed
// is simply unknown, so a late caller fails instead of using freed memory.
#include "mirqutil.h"

#include "handle_table.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

struct Semaphore {
    std::mutex mutex;
    std::condition_variable available;
    int count;
    int maximum;
    bool freed = false;
    std::string name;
    Semaphore(int initial, int max, const char *n) : count(initial), maximum(max), name(n ? n : "") {}
};

mirqutil::HandleTable<Semaphore> &table() {
    static auto *t = new mirqutil::HandleTable<Semaphore>;  // outlives static destructors
    return *t;
}

}  // namespace

extern "C" csem_t csem_alloc(int initial, int maximum, const char *name) {
    if (initial < 0 || maximum < 1 || initial > maximum) return 0;
    return table().add(std::make_shared<Semaphore>(initial, maximum, name));
}

extern "C" int csem_p(csem_t sem) {
    auto s = table().find(sem);
    if (!s) return -1;
    std::unique_lock lock(s->mutex);
    s->available.wait(lock, [&] { return s->count > 0 || s->freed; });
    if (s->freed) return -1;
    --s->count;
    return 0;
}

extern "C" int csem_v(csem_t sem) {
    auto s = table().find(sem);
    if (!s) return -1;
    {
        std::lock_guard lock(s->mutex);
        if (s->count < s->maximum) ++s->count;
    }
    s->available.notify_one();
    return 0;
}

extern "C" void csem_free(csem_t sem) {
    auto s = table().remove(sem);
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        s->freed = true;
    }
    s->available.notify_all();
}

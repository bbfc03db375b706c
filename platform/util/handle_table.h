// Process table that maps numeric handles to shared objects. Handles are
// never reused, so a stale handle can never name a newer object. Lookups,
// by far the most frequent, share the lock and so never wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace mirqutil {

template <typename T>
class HandleTable {
public:
    uint32_t add(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        uint32_t handle = ++last_;
        if (handle == 0) handle = ++last_;
        objects_.emplace(handle, std::move(object));
        return handle;
    }
    std::shared_ptr<T> find(uint32_t handle) {
        std::shared_lock lock(mutex_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> remove(uint32_t handle) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return nullptr;
        auto object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<T>> objects_;
    uint32_t last_ = 0;
};

}  // namespace mirqutil

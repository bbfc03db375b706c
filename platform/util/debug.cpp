// Debug channels: one handle per name, handed out and never printed to.
#include "mirqutil.h"

#include <map>
#include <mutex>
#include <string>

extern "C" int debug_gethandle(const char *name) {
    static std::mutex mutex;
    static auto *handles = new std::map<std::string, int>;
    std::lock_guard lock(mutex);
    auto [it, added] = handles->emplace(name ? name : "", static_cast<int>(handles->size()) + 1);
    return it->second;
}

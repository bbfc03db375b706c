/*
 * Keeps the variables in a flat list searched from the front, with a running character total in
 * bytes_. set() updates entries in place or appends one; bytes_after() walks the same cases
 * without changing anything, so the two must change together.
 */
#include "variable_store.h"

namespace mirqtools {

void VariableStore::assign(Variable &v, const std::string &value, std::size_t &bytes) {
    // The old size is part of the total, so taking it off first cannot wrap the unsigned count.
    bytes = bytes - v.value.size() + value.size();
    v.value = value;
    v.changes++;
}

void VariableStore::set(const std::string &service, const std::string &name, const std::string &value) {
    bool found = false;
    for (Variable &v : variables_) {
        if (v.name != name) continue;
        if (v.service == service) {
            found = true;
            assign(v, value, bytes_);
        } else if (service.empty()) {
            assign(v, value, bytes_);
        }
    }
    // Updating other services' entries is not enough: an empty service still gets an entry of its
    // own.
    if (found) return;
    variables_.push_back({service, name, value, 1});
    bytes_ += service.size() + name.size() + value.size();
}

std::size_t VariableStore::bytes_after(const std::string &service, const std::string &name,
                                       const std::string &value) const {
    std::size_t bytes = bytes_;
    bool found = false;
    for (const Variable &v : variables_) {
        if (v.name != name || (v.service != service && !service.empty())) continue;
        found = found || v.service == service;
        bytes = bytes - v.value.size() + value.size();
    }
    // With service "s", name "V" and value "12" stored, the total is 4. Setting "V" to "345" with
    // an empty service gives 4 - 2 + 3 = 5, plus 1 + 3 for the new entry: 9.
    return found ? bytes : bytes + service.size() + name.size() + value.size();
}

const Variable *VariableStore::exact(const std::string &service, const std::string &name) const {
    for (const Variable &v : variables_)
        if (v.service == service && v.name == name) return &v;
    return nullptr;
}

const Variable *VariableStore::find(const std::string &service, const std::string &name) const {
    if (const Variable *v = exact(service, name)) return v;
    if (!service.empty()) return exact("", name);
    for (const Variable &v : variables_)
        if (v.name == name) return &v;
    return nullptr;
}

}  // namespace mirqtools

// A device's state variables as its application set them, in the order
// they were first set. The service is the serviceId; an empty one stands
// for the variable of that name in whichever service has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirqtools {

struct Variable {
    std::string service, name, value;
    std::uint64_t changes = 0;  // how often it was set
};

class VariableStore {
public:
    // Setting with an empty service also sets the same name in every service.
    void set(const std::string &service, const std::string &name, const std::string &value);
    // The value for `service` (exact first, then the empty service); with an
    // empty service, that one or else the first service that has the name.
    const Variable *find(const std::string &service, const std::string &name) const;
    const Variable *exact(const std::string &service, const std::string &name) const;

    const std::vector<Variable> &all() const { return variables_; }
    std::size_t size() const { return variables_.size(); }
    // Characters of services, names and values together, now and after such a set().
    std::size_t bytes() const { return bytes_; }
    std::size_t bytes_after(const std::string &service, const std::string &name, const std::string &value) const;

private:
    static void assign(Variable &v, const std::string &value, std::size_t &bytes);

    std::vector<Variable> variables_;
    std::size_t bytes_ = 0;
};

}  // namespace mirqtools

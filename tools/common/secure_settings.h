// A device's secure switches as its application set them: per action (of
// one service, or of any when the service is empty) and per evented
// variable. A switch other than 0 makes the action or the event secure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirqtools {

struct SecureAction {
    std::string service, action;
    std::int32_t secure = 0;
};

struct SecureEvent {
    std::string variable;
    std::int32_t secure = 0;
};

class SecureSettings {
public:
    // False, and nothing changed, when a new switch would exceed `limit` switches.
    bool set_action(const std::string &service, const std::string &action, std::int32_t secure, std::size_t limit);
    bool set_event(const std::string &variable, std::int32_t secure, std::size_t limit);
    // The switch of an action: its service's first, then the empty service's.
    std::int32_t action(const std::string &service, const std::string &action) const;
    std::int32_t event(const std::string &variable) const;

    const std::vector<SecureAction> &actions() const { return actions_; }
    const std::vector<SecureEvent> &events() const { return events_; }
    std::size_t bytes() const;

private:
    std::size_t count() const { return actions_.size() + events_.size(); }

    std::vector<SecureAction> actions_;
    std::vector<SecureEvent> events_;
};

}  // namespace mirqtools

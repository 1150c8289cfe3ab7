// Base of the program's long-lived components. A component can ask another to tell
// it when that other one is destroyed, so that references to it are dropped in time
// (a listener list forgets a listener that goes away).
#pragma once

#include "common/object.h"

#include <vector>

namespace x10 {

class Component : public Object {
public:
    enum class Operation { Insert, Remove };

    Component() = default;
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // Ask `other` to call our Notification(other, Remove) when it is destroyed.
    // Both sides are told: whichever is destroyed first unhooks itself from the other.
    void FreeNotification(Component* other);
    void RemoveFreeNotification(Component* other);

protected:
    virtual void Notification(Component* component, Operation operation);

private:
    void link(Component* other);
    void unlink(Component* other);

    std::vector<Component*> notified_;
};

}  // namespace x10

/*
 * Keeps each component's notified_ list symmetric: linking and unlinking touch both sides, so a
 * destroyed component can tell every partner and remove itself from their lists.
 */
#include "common/component.h"

#include <algorithm>

namespace x10 {

Component::~Component()
{
    // Take the list first: a notified component may unhook itself while we walk.
    std::vector<Component*> others;
    others.swap(notified_);
    for (Component* other : others) {
        other->unlink(this);
        other->Notification(this, Operation::Remove);
    }
}

void Component::FreeNotification(Component* other)
{
    // Null and self are ignored, and link skips duplicates, so a repeated call adds nothing.
    if (other == nullptr || other == this)
        return;
    link(other);
    other->link(this);
}

void Component::RemoveFreeNotification(Component* other)
{
    if (other == nullptr)
        return;
    unlink(other);
    other->unlink(this);
}

void Component::Notification(Component*, Operation) {}

void Component::link(Component* other)
{
    if (std::find(notified_.begin(), notified_.end(), other) == notified_.end())
        notified_.push_back(other);
}

void Component::unlink(Component* other)
{
    notified_.erase(std::remove(notified_.begin(), notified_.end(), other), notified_.end());
}

}  // namespace x10

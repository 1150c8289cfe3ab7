/*
 * Keeps listener and handler pairs in a mutex-guarded vector: Add appends, RemoveListener erases
 * the first match, and GetListener returns a copy of a handler that can run after the lock is
 * released.
 */
#include "x10ctl/notification_list.h"

#include "common/errors.h"

namespace x10 {

void TvyrX10NotificationList::Add(Component* listener, TvyrX10Event handler)
{
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{listener, std::move(handler)});
}

void TvyrX10NotificationList::RemoveListener(Component* listener)
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->listener == listener) {
            entries_.erase(it);
            return;
        }
    }
}

TvyrX10Event TvyrX10NotificationList::GetListener(int index) const
{
    std::lock_guard lock(mutex_);
    // The index is checked under the same lock, so a concurrent removal cannot invalidate it.
    if (index < 0 || index >= static_cast<int>(entries_.size()))
        throw EListError::indexOutOfBounds(index);
    return entries_[static_cast<size_t>(index)].handler;
}

int TvyrX10NotificationList::Count() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(entries_.size());
}

}  // namespace x10

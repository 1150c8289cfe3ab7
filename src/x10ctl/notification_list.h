// Further listeners that receive every sent and received X10 command.
#pragma once

#include "common/component.h"
#include "x10ctl/events.h"

#include <mutex>
#include <vector>

namespace x10 {

class TvyrX10NotificationList {
public:
    // Appends an entry. The owning component asks `listener` for a free
    // notification, so the entry goes when the listener is destroyed.
    void Add(Component* listener, TvyrX10Event handler);
    // Removes the first entry of `listener` only; later ones stay.
    void RemoveListener(Component* listener);
    // The handler of entry `index`; raises EListError outside the list.
    TvyrX10Event GetListener(int index) const;
    int Count() const;

private:
    struct Entry {
        Component* listener;
        TvyrX10Event handler;
    };
    // Listeners are notified on the serve thread while the main thread may edit the list.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace x10

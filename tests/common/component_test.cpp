/*
 * Checks the free-notification link between components: a component that a watcher registered with
 * through FreeNotification calls the watcher's Notification with Operation::Remove as it is
 * destroyed, a watcher destroyed first is not called later, and RemoveFreeNotification cancels the
 * call.
 */
#include "common/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace x10 {
namespace {

class Watcher : public Component {
public:
    // Each component reported as removed, in the order the reports came.
    std::vector<Component*> removed;

protected:
    void Notification(Component* component, Operation operation) override
    {
        if (operation == Operation::Remove)
            removed.push_back(component);
    }
};

TEST(Component, TellsWatchersWhenDestroyed)
{
    Watcher watcher;
    auto watched = std::make_unique<Component>();
    // The address is kept only to compare with the reported pointer once the object is gone; it is
    // never dereferenced.
    Component* raw = watched.get();
    watched->FreeNotification(&watcher);
    watched.reset();
    ASSERT_EQ(watcher.removed.size(), 1u);
    EXPECT_EQ(watcher.removed[0], raw);
}

TEST(Component, WatcherDestroyedFirstIsNotCalledLater)
{
    Component watched;
    {
        Watcher watcher;
        watched.FreeNotification(&watcher);
    }
    // Destroying `watched` now must not touch the gone watcher (ASan would report it).
    SUCCEED();
}

TEST(Component, RemovedNotificationIsNotSent)
{
    Watcher watcher;
    {
        Component watched;
        watched.FreeNotification(&watcher);
        watched.RemoveFreeNotification(&watcher);
    }
    EXPECT_TRUE(watcher.removed.empty());
}

}  // namespace
}  // namespace x10

/*
 * Checks that RemoveListener drops only the earliest entry registered for a component and keeps
 * the rest in order, that an unknown component leaves the list unchanged, and that GetListener
 * past the end is expected to throw EListError.
 */
#include "common/errors.h"
#include "x10ctl/notification_list.h"

#include <gtest/gtest.h>

#include <string>

namespace x10 {
namespace {

TEST(TvyrX10NotificationList, RemovesOnlyTheFirstEntryOfAListener)
{
    TvyrX10NotificationList list;
    Component a, b;
    std::string calls;
    auto handler = [&calls](char tag) {
        return [&calls, tag](Object*, char, int, TvyrX10Functions, int, int) { calls += tag; };
    };
    list.Add(&a, handler('1'));
    list.Add(&b, handler('2'));
    list.Add(&a, handler('3'));

    list.RemoveListener(&a);
    ASSERT_EQ(list.Count(), 2);
    for (int i = 0; i < list.Count(); ++i)
        list.GetListener(i)(nullptr, 'A', 1, fX10On, 0, 0);
    // Handler '1' is gone, while '3', also registered for a, still runs after '2'.
    EXPECT_EQ(calls, "23");

    Component stranger;
    list.RemoveListener(&stranger);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_THROW(list.GetListener(2), EListError);
}

}  // namespace
}  // namespace x10

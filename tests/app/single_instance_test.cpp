#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>

namespace x10 {
namespace {

TEST(SingleInstance, LaterStartIsRefusedAndAsksTheFirstToShow)
{
    QTemporaryDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    SingleInstance first("X10 Halvorine");
    ASSERT_TRUE(first.Acquire());
    int shown = 0;
    first.OnShowRequested([&] {
        ++shown;
        QCoreApplication::quit();
    });

    SingleInstance second("X10 Halvorine");
    EXPECT_FALSE(second.Acquire());
    EXPECT_TRUE(second.AskFirstToShow());
    QTimer::singleShot(10000, [] { QCoreApplication::quit(); });  // a deadline, not a wait
    app.exec();
    EXPECT_EQ(shown, 1);

    // Once the first instance ends, the next start is the first again.
    {
        SingleInstance gone("other name");
        ASSERT_TRUE(gone.Acquire());
    }
    SingleInstance again("other name");
    EXPECT_TRUE(again.Acquire());
}

}  // namespace
}  // namespace x10

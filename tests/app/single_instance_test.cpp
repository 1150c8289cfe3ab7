/*
 * Checks that a named lock admits one holder at a time, that a refused start can ask the holder to
 * show itself, and where the lock file is put. The first test points XDG_RUNTIME_DIR at a
 * temporary directory and runs a QCoreApplication event loop so the holder's show callback can
 * fire. The second clears that variable and, case by case, sets TMPDIR and XDG_CACHE_HOME to fresh
 * directories and plants something at the private directory's name. It then checks the chosen
 * directory, the lock path and the private directory's type, mode and owner.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>

namespace x10 {
namespace {

TEST(SingleInstance, LaterStartIsRefusedAndAsksTheFirstToShow)
{
    QTemporaryDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    // QCoreApplication keeps references to argc and argv, so both must outlive app.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    SingleInstance first("X10 Halvorine");
    ASSERT_TRUE(first.Acquire());
    int shown = 0;
    // Quitting from the callback lets exec return as soon as the request arrives, long before the
    // deadline below.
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
        // A name held nowhere else in this test; destroying gone at the end of the block must free
        // the lock so that again can take it.
        SingleInstance gone("other name");
        ASSERT_TRUE(gone.Acquire());
    }
    SingleInstance again("other name");
    EXPECT_TRUE(again.Acquire());
}

// Without XDG_RUNTIME_DIR the lock lives in a directory of the user's own in the shared
// temporary directory, or, when someone else got that name first, in the cache directory.
TEST(SingleInstance, WithoutARuntimeDirectoryOnlyAPrivateDirectoryIsUsed)
{
    ::unsetenv("XDG_RUNTIME_DIR");
    // With uid 1000 this is "x10halvorine-1000".
    const std::string own = "x10halvorine-" + std::to_string(::getuid());
    const struct {
        const char* planted;  // what stands at the private directory's name beforehand
        bool used;
    } cases[] = {
        {"nothing", true},
        {"nothing, with a strict umask", true},
        {"our own directory, mode 0700", true},
        {"our own directory, mode 0755", false},
        {"a link to a directory of ours", false},
        {"a file", false},
        {"another user's directory", false},
    };
    for (const auto& c : cases) {
        const std::string planted = c.planted;
        if (planted == "another user's directory" && ::getuid() != 0)
            continue;  // only root can plant a directory for another user here
        ::unsetenv("TMPDIR");
        // TMPDIR is cleared first so these directories are made in the system's temporary
        // directory, not inside the previous case's directory.
        QTemporaryDir tmp, cache;
        ASSERT_TRUE(tmp.isValid() && cache.isValid());
        ::setenv("TMPDIR", tmp.path().toLocal8Bit().constData(), 1);
        ::setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
        const std::string shared = QDir::tempPath().toStdString();
        ASSERT_EQ(shared, tmp.path().toStdString());
        const std::string privateDir = shared + "/" + own;
        const std::string elsewhere = cache.path().toStdString() + "/elsewhere";
        // Starting every case from umask 0022 makes it known; with 0277 a plain mkdir of 0700
        // would give 0500, yet that case still expects 0700.
        mode_t umaskBefore = ::umask(0022);
        if (planted == "nothing, with a strict umask")
            ::umask(0277);
        else if (planted == "our own directory, mode 0700")
            ::mkdir(privateDir.c_str(), 0700);
        else if (planted == "our own directory, mode 0755")
            ::mkdir(privateDir.c_str(), 0755);
        else if (planted == "a link to a directory of ours")
            ::mkdir(elsewhere.c_str(), 0700), ::symlink(elsewhere.c_str(), privateDir.c_str());
        else if (planted == "a file")
            ::close(::open(privateDir.c_str(), O_CREAT | O_WRONLY, 0600));
        else if (planted == "another user's directory")
            ::mkdir(privateDir.c_str(), 0700), (void)!::chown(privateDir.c_str(), 65534, 65534);

        // The planted umask is in force only while this instance is constructed.
        SingleInstance first("X10 Halvorine");
        ::umask(umaskBefore);
        const std::string directory = SingleInstance::RuntimeDirectory();
        EXPECT_EQ(directory, c.used ? privateDir : cache.path().toStdString()) << planted;
        EXPECT_EQ(first.LockPath(), directory + "/X10 Halvorine.lock") << planted;
        if (c.used) {
            struct stat info{};
            // lstat does not follow links, so a link planted at the name fails the directory
            // check.
            ASSERT_EQ(::lstat(privateDir.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << planted;
            // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode must be
            // exactly 0700.
            EXPECT_EQ(info.st_mode & 07777, 0700u) << planted;
            EXPECT_EQ(info.st_uid, ::getuid()) << planted;
        }
        ASSERT_TRUE(first.Acquire()) << planted;
        SingleInstance second("X10 Halvorine");
        EXPECT_FALSE(second.Acquire()) << planted;
    }
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace x10

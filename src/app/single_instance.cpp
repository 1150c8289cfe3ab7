/*
 * Keeps one running instance per user. Acquire takes an exclusive flock on a lock file in a
 * runtime directory and, if it wins, listens on a Unix socket placed beside that file. A second
 * instance fails the lock and calls AskFirstToShow, which connects and sends "show". After
 * OnShowRequested is called, the first instance accepts those connections on the event loop and
 * runs the handler for each. The destructor closes the socket, removes its file and releases the
 * lock by closing the lock file.
 */
#include "app/single_instance.h"

#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace x10 {
namespace {

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its NUL, so on Linux, where sun_path is 108 bytes, a
    // 108-character path is refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A directory that only this user can use: made here with mode 0700, or found as a
// real directory (not a link) of this user with exactly that mode.
bool privateDirectory(const std::string& path)
{
    // mkdir's mode is reduced by the umask, hence the chmod. A path that already exists is
    // accepted only if the lstat checks below pass.
    if (::mkdir(path.c_str(), 0700) == 0)
        ::chmod(path.c_str(), 0700);  // whatever the umask took away
    else if (errno != EEXIST)
        return false;
    struct stat info{};
    // lstat is used rather than stat, so a symbolic link at the path is refused, not followed.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 07777) == 0700;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& name) : name_(name), directory_(RuntimeDirectory()) {}

SingleInstance::~SingleInstance()
{
    delete notifier_;
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(SocketPath().c_str());
    }
    if (lockFd_ >= 0)
        ::close(lockFd_);  // releases the lock
}

std::string SingleInstance::RuntimeDirectory()
{
    // Tried in order: XDG_RUNTIME_DIR as given, a per-uid directory in the temp directory that
    // passes privateDirectory, the generic cache location, and finally the home directory.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0')
        return runtime;
    // Example: uid 1000 with /tmp as the temp path gives /tmp/x10halvorine-1000.
    const std::string own = QDir::tempPath().toStdString() + "/x10halvorine-" + std::to_string(::getuid());
    if (privateDirectory(own))
        return own;
    const std::string cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString();
    if (cache.empty())
        return QDir::homePath().toStdString();
    QDir().mkpath(QString::fromStdString(cache));
    return cache;
}

std::string SingleInstance::LockPath() const
{
    return directory_ + "/" + name_ + ".lock";
}

std::string SingleInstance::SocketPath() const
{
    return directory_ + "/" + name_ + ".socket";
}

bool SingleInstance::Acquire()
{
    // The lock file may already exist; only the flock decides which instance is first.
    lockFd_ = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A lock that cannot be created at all lets the start go on as the first instance.
    if (lockFd_ < 0)
        return true;
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock lasts as long as lockFd_
    // stays open.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // We hold the lock, so any socket file left there is stale.
    ::unlink(SocketPath().c_str());
    sockaddr_un address;
    // A path too long for a socket still leaves this instance first, just without a channel for
    // show requests.
    if (!fillAddress(SocketPath(), address))
        return true;
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // If bind or listen fails, the socket is closed and listenFd_ goes back to -1, so nothing
    // listens and the destructor unlinks nothing.
    if (listenFd_ >= 0 &&
        (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 4) != 0)) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    return true;
}

bool SingleInstance::AskFirstToShow() const
{
    sockaddr_un address;
    if (!fillAddress(SocketPath(), address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool asked = false;
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in this process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        asked = ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    ::close(fd);
    return asked;
}

void SingleInstance::OnShowRequested(std::function<void()> handler)
{
    onShow_ = std::move(handler);
    // Without a listening socket the handler is stored but never called. A second call replaces
    // only the handler, not the notifier.
    if (listenFd_ >= 0 && notifier_ == nullptr) {
        notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, [this] { accept(); });
    }
}

void SingleInstance::accept()
{
    for (;;) {
        // The socket is non-blocking, so the loop takes every pending connection and ends when
        // accept4 finds none left.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ::close(fd);  // being asked is the whole message
        // Two waiting connections therefore run the handler twice.
        if (onShow_)
            onShow_();
    }
}

}  // namespace x10

// Only one instance runs per user. The first holds a lock in a directory of the
// user's own and listens on a local socket there, through which a later start asks
// it to show itself.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace x10 {

class SingleInstance {
public:
    // `name` names the lock and the socket ("X10 Halvorine").
    explicit SingleInstance(const std::string& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process is the first instance; it then keeps the lock until it ends.
    bool Acquire();
    // As a later instance: ask the first one to show itself. Returns whether it answered.
    bool AskFirstToShow() const;
    // Called on the main thread whenever a later instance asks. Needs the event loop.
    void OnShowRequested(std::function<void()> handler);

    // $XDG_RUNTIME_DIR; else "x10halvorine-<uid>" in the temporary directory, made
    // with mode 0700 and used only while it is a directory of this user with that mode
    // (anyone can create names there first); else the user's cache directory.
    static std::string RuntimeDirectory();
    std::string LockPath() const;
    std::string SocketPath() const;

private:
    void accept();

    std::string name_;
    std::string directory_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> onShow_;
};

}  // namespace x10

// The main thread's part in an in-process benchmark: it serves as the program's does.
#pragma once

#include <QEventLoop>
#include <QMetaObject>

#include <functional>
#include <thread>

namespace x10bench {

// Runs `client` on a thread of its own while this (the main) thread runs the event
// loop, asleep until something comes: a polling loop here would take a core from the
// threads being measured.
inline void ServeWhile(const std::function<void()>& client)
{
    QEventLoop loop;
    std::thread thread([&] {
        client();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    thread.join();
}

}  // namespace x10bench

/*
 * Runs the controller component. Open builds the serve thread for the chosen interface type and
 * starts it, and Close stops and drops it. Each command goes through one template, which checks
 * that the component is open, queues the command on the thread, reports it to OnSendX10 and then
 * to the listeners, and only after that passes on any error from queueing. IsOpen also clears away
 * a thread that ended on an error.
 */
#include "x10ctl/x10.h"

#include "x10ctl/cm17_serve_thread.h"

namespace x10 {

TvyrX10::TvyrX10(std::chrono::milliseconds readTimeout) : readTimeout_(readTimeout) {}

TvyrX10::~TvyrX10()
{
    // The owner closes first; a thread left running would call into a gone component.
    Close();
}

void TvyrX10::Open()
{
    std::unique_ptr<TvyrX10ServeThread> thread;
    switch (interfaceType_) {
    case ifX10CM11:
        thread = std::make_unique<TvyrX10CM11ServeThread>(this, port_, readTimeout_);
        break;
    case ifX10CM17:
        thread = std::make_unique<TvyrX10CM17ServeThread>(this, port_, readTimeout_, modemLines_);
        break;
    }
    thread->StopRequested.store(false);
    // The new thread replaces thread_ only after its constructor has opened the port, so a port
    // that cannot be opened leaves the component as it was.
    thread_ = std::move(thread);
    thread_->Start();
}

void TvyrX10::Close()
{
    // Closing a closed component does nothing, which lets the destructor call Close
    // unconditionally.
    if (!thread_)
        return;
    thread_->Stop();
    // Stop returns only once the thread has ended, so destroying the thread object here, with its
    // port and queues, never overlaps the loop.
    thread_.reset();
}

bool TvyrX10::IsOpen()
{
    // A failed thread is stopped and dropped, so this call and every command after it see the
    // component as closed.
    if (thread_ && thread_->Failed())
        Close();
    return thread_ != nullptr;
}

template <typename Queue>
void TvyrX10::command(char houseCode, uint8_t deviceCode, TvyrX10Functions func, int value, Queue queue)
{
    if (!IsOpen())
        throw EvyrX10("X10 not open.");
    // The event reports every command on an open component, a rejected one too.
    std::exception_ptr failure;
    // The error is caught rather than left to propagate, so that the send event and the listeners
    // still hear of a refused command; the same exception is rethrown afterwards.
    try {
        queue(*thread_);
    } catch (...) {
        failure = std::current_exception();
    }
    // OnSendX10 runs before the listeners, on the caller's thread, and both get an extValue of 0.
    if (OnSendX10)
        OnSendX10(this, houseCode, deviceCode, func, value, 0);
    NotifyListeners(this, houseCode, deviceCode, func, value, 0);
    if (failure)
        std::rethrow_exception(failure);
}

void TvyrX10::DeviceOff(char houseCode, uint8_t deviceCode)
{
    command(houseCode, deviceCode, fX10Off, 0, [&](TvyrX10ServeThread& t) { t.DeviceOff(houseCode, deviceCode); });
}

void TvyrX10::DeviceOn(char houseCode, uint8_t deviceCode)
{
    command(houseCode, deviceCode, fX10On, 0, [&](TvyrX10ServeThread& t) { t.DeviceOn(houseCode, deviceCode); });
}

void TvyrX10::DeviceDim(char houseCode, uint8_t deviceCode, int32_t value)
{
    command(houseCode, deviceCode, fX10Dim, value,
            [&](TvyrX10ServeThread& t) { t.DeviceDim(houseCode, deviceCode, value); });
}

void TvyrX10::DeviceBright(char houseCode, uint8_t deviceCode, int32_t value)
{
    command(houseCode, deviceCode, fX10Bright, value,
            [&](TvyrX10ServeThread& t) { t.DeviceBright(houseCode, deviceCode, value); });
}

void TvyrX10::DeviceAllUnitsOff(char houseCode)
{
    command(houseCode, 0, fX10AllUnitsOff, 0, [&](TvyrX10ServeThread& t) { t.DeviceAllUnitsOff(houseCode); });
}

void TvyrX10::DeviceAllLightsOn(char houseCode)
{
    command(houseCode, 0, fX10AllLightsOn, 0, [&](TvyrX10ServeThread& t) { t.DeviceAllLightsOn(houseCode); });
}

void TvyrX10::DeviceAllLightsOff(char houseCode)
{
    command(houseCode, 0, fX10AllLightsOff, 0, [&](TvyrX10ServeThread& t) { t.DeviceAllLightsOff(houseCode); });
}

void TvyrX10::AddListener(Component* listener, TvyrX10Event handler)
{
    listeners_.Add(listener, std::move(handler));
    // FreeNotification lets the listener's destruction reach Notification below, which removes its
    // entry; a null listener is stored without that hook.
    if (listener != nullptr)
        listener->FreeNotification(this);
}

void TvyrX10::NotifyListeners(Object* sender, char houseCode, int deviceCode, TvyrX10Functions func, int value,
                              int extValue)
{
    const int count = listeners_.Count();
    // The count is fixed before the loop but also rechecked on each pass. A handler that adds a
    // listener does not reach it in this pass, and one that removes a listener cannot push the
    // index past the end.
    for (int i = 0; i < count && i < listeners_.Count(); ++i)
        listeners_.GetListener(i)(sender, houseCode, deviceCode, func, value, extValue);
}

void TvyrX10::Notification(Component* component, Operation operation)
{
    if (operation == Operation::Remove)
        listeners_.RemoveListener(component);
    // The base class still gets every notification after the listener entry is gone.
    Component::Notification(component, operation);
}

}  // namespace x10

/*
 * Puts the CM17A behind the interface seam, with a LinkKeeper that opens the port on its own
 * thread through tryOpen. The main thread only records a port choice under portMutex_.
 * connectLocked, which runs under transmitterMutex_ from the keeper or from Prepare, takes up that
 * choice and opens the port unless a SharedLines owner holds it. Send encodes the command as a
 * radio code and either lends it to the owner's lines without waiting or pulses it on its own
 * port, where a failure tells the keeper that the link is lost. In tryOpen and connectLocked,
 * portMutex_ is taken only inside transmitterMutex_, and only briefly.
 */
#include "interfaces/cm17/cm17_interface.h"

namespace x10 {

// The keeper gets two callbacks: one opens the link, ignoring the path it is passed because
// connectLocked reads the port itself, and one passes each change of health to the observer when
// there is one.
Cm17Interface::Cm17Interface(Logger& log, InterfaceObserver* observer, RetryBackoff backoff)
    : log_(log),
      observer_(observer),
      keeper_(
          log, "CM17A", [this](const std::string&) { return tryOpen(); },
          [this](const InterfaceHealth& health) {
              if (observer_)
                  observer_->HealthChanged(health);
          },
          backoff)
{
}

Cm17Interface::~Cm17Interface()
{
    Close();
}

void Cm17Interface::Close()
{
    // The keeper stops first, so that its thread cannot open the port again after the disconnect
    // below.
    keeper_.Stop();
    std::lock_guard lock(transmitterMutex_);
    transmitter_.Disconnect();
}

void Cm17Interface::UsePort(const SerialPortChoice& port)
{
    {
        std::lock_guard lock(portMutex_);
        wantedPort_ = port;
    }
    // When the port is not being kept open, the choice waits for the next Prepare or SetInUse.
    if (keeper_.Keeping())
        keeper_.Keep(port.devicePath);
}

void Cm17Interface::SetInUse(bool inUse)
{
    if (inUse) {
        std::lock_guard lock(portMutex_);
        // A port that has been named but not yet taken up wins over the one in use.
        const std::string path = wantedPort_ ? wantedPort_->devicePath : port_.devicePath;
        keeper_.Keep(path);
        return;
    }
    // The keeper lets go before the port closes, so that it does not see the closed port as a lost
    // link.
    keeper_.Release();
    std::lock_guard lock(transmitterMutex_);
    transmitter_.Disconnect();
}

InterfaceHealth Cm17Interface::tryOpen()
{
    InterfaceHealth health;
    std::lock_guard lock(transmitterMutex_);
    try {
        connectLocked();
        health.state = LinkState::Open;
    } catch (const Cm17Error& e) {
        // A Cm17Error without a system code, such as a failure to set a line, counts as Failed;
        // any other code is mapped through LinkStateOfErrno.
        health.state = e.code() != 0 ? LinkStateOfErrno(e.code()) : LinkState::Failed;
        health.error = e.what();
        if (health.state == LinkState::NoPermission) {
            std::lock_guard ports(portMutex_);
            // Only a permission failure names the device's group, so that the health report can
            // point at it.
            health.group = DeviceGroup(port_.devicePath);
        }
    }
    return health;
}

void Cm17Interface::connectLocked()
{
    std::optional<SerialPortChoice> wanted;
    SerialPortChoice port;
    bool shared = false;
    {
        std::lock_guard lock(portMutex_);
        // The swap empties wantedPort_, so each port that is named is taken up once.
        wanted.swap(wantedPort_);
        if (wanted)
            port_ = *wanted;
        port = port_;
        shared = lineOwner_ != nullptr;
    }
    // Another port, or the same one chosen again: let go and open it afresh. On a port
    // another interface owns, the owner opens it.
    if (wanted || shared)
        transmitter_.Disconnect();
    // An open port that was not changed is kept, so repeated commands do not reopen it.
    if (!shared && !transmitter_.Connected()) {
        transmitter_.Connect(port.devicePath);
        LogQuietly(log_, " COM ", "CM17 Port = " + port.name);
    }
}

void Cm17Interface::Chosen(const SerialPortChoice& port, bool startUp)
{
    LogQuietly(log_, kStartUpLogTitle, "Using Firecracker CM17");
    UsePort(port);
    if (startUp)
        LogQuietly(log_, kStartUpLogTitle, "Firecracker Port = " + PortName());
}

std::string Cm17Interface::PortName()
{
    std::lock_guard lock(portMutex_);
    return wantedPort_ ? wantedPort_->name : port_.name;
}

void Cm17Interface::ShareLinesOf(SharedLines* owner)
{
    std::lock_guard lock(portMutex_);
    lineOwner_ = owner;
}

void Cm17Interface::Prepare(const InterfaceRequest& request)
{
    if (request.trayWording)
        LogQuietly(log_, "  MENU", "Executing CM17 Command");
    std::lock_guard lock(transmitterMutex_);
    connectLocked();
    keeper_.Opened();
}

void Cm17Interface::Send(const InterfaceRequest& request, const DeviceCommand& command, Confirmation confirmed)
{
    // Any other function raises before anything is sent, on either path.
    switch (command.function) {
    case X10Function::On:
    case X10Function::Off:
    case X10Function::Dim:
    case X10Function::Bright:
        break;
    default:
        throw Cm17Error(std::string("The CM17A Firecracker cannot send ") + FunctionWord(command.function));
    }
    const RadioCode code = EncodeRadio(command.address, command.function);
    SharedLines* owner = nullptr;
    {
        std::lock_guard lock(portMutex_);
        owner = lineOwner_;
    }
    if (owner != nullptr) {
        // The owner's link pulses the frame between its exchanges; nobody waits for it.
        owner->LendLines([code](ModemLines& lines) { Cm17Transmitter::Transmit(code, lines); },
                         [confirmed = std::move(confirmed)](const std::optional<std::string>& failure) {
                             if (confirmed)
                                 confirmed(failure);
                         });
        return;
    }
    {
        std::lock_guard lock(transmitterMutex_);
        try {
            transmitter_.Transmit(code);
        } catch (const Cm17Error& e) {
            // The keeper learns of the loss before the error reaches the caller.
            keeper_.Lost(e.what());
            throw;
        }
    }
    if (request.trayWording)
        LogQuietly(log_, "  MENU", "CM17 Result Code = " + Cm17Transmitter::LastErrorText());
    // The frame is out: all a one-way radio transmitter can confirm.
    if (confirmed)
        confirmed(std::nullopt);
}

std::optional<FailureReport> Cm17Interface::Report(const InterfaceRequest& request, const std::string& message) const
{
    const std::string logText = "CM17 hardware not present or active on ComPort. " + message;
    // Both forms log the same text; the message shown to a person depends on whether the request
    // came from the tray.
    if (request.trayWording)
        return FailureReport{" ERROR", logText, "CM17 hardware not present or active on ComPort.\r\n\r\n" + message};
    return FailureReport{" ERROR", logText, std::string("CM17") + kSerialFailureBoxTail + "\r\n\r\n" + message};
}

}  // namespace x10

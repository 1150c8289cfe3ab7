#include "interfaces/cm11/cm11_interface.h"

namespace x10 {
namespace {

// The unit the log names for what the power line carried: house-wide functions came with
// no unit (-1), status replies with unit 0.
int loggedUnit(const PowerLineReception& heard)
{
    if (heard.address.kind == X10Address::Kind::Unit)
        return heard.address.unit;
    return heard.function == FunctionCode::StatusOn || heard.function == FunctionCode::StatusOff ? 0 : -1;
}

}  // namespace

Cm11Interface::Cm11Interface(Logger& log, InterfaceObserver& observer, ShowErrorLater showErrorLater,
                             std::chrono::milliseconds readTimeout, RetryBackoff backoff)
    : log_(log),
      observer_(observer),
      showErrorLater_(std::move(showErrorLater)),
      readTimeout_(readTimeout),
      keeper_(
          log, "CM11A", [this](const std::string&) { return tryOpen(); },
          [this](const InterfaceHealth& health) { observer_.HealthChanged(health); }, backoff)
{
}

Cm11Interface::~Cm11Interface()
{
    Close();
}

InterfaceHealth Cm11Interface::tryOpen()
{
    InterfaceHealth health;
    std::lock_guard lock(mutex_);
    health.path = port_.devicePath;
    try {
        openLink();
        health.state = LinkState::Open;
    } catch (const ESerialError& e) {
        health.state = LinkStateOfErrno(e.code());
        health.error = e.what();
        if (health.state == LinkState::NoPermission)
            health.group = DeviceGroup(port_.devicePath);
    }
    return health;
}

void Cm11Interface::SetInUse(bool inUse)
{
    if (inUse) {
        keeper_.Keep(PortPath());
        return;
    }
    keeper_.Release();
    closeLink();
}

Cm11Handlers Cm11Interface::handlers()
{
    Cm11Handlers h;
    h.heard = [this](const PowerLineReception& reception) {
        keeper_.Answering(true);
        log(kLogTitle, "Recieve: " + std::string(1, reception.address.house) + std::to_string(loggedUnit(reception)));
        observer_.Heard(HeardEvent{reception.address, reception.function, reception.amount, "CM11A",
                                   CommandPath::PowerLine});
    };
    // "All Sent" says so of a pass in which everything went out, never after an error.
    h.allSent = [this] {
        if (!passFailed_.exchange(false))
            log(kLogTitle, "All Sent");
    };
    h.commsError = [this] {
        passFailed_ = true;
        keeper_.Answering(false);
        log(kLogTitle, "ERROR");
        if (showErrorLater_)
            showErrorLater_(kCommsErrorBox);
        // The command's reply went out long ago: its confirmation tells device control,
        // which names the device in the feed.
    };
    h.powerFail = [this] { log(kLogTitle, "Power Fail"); };
    h.note = [this](const std::string& text) { log(kLogTitle, text); };
    h.ended = [this](const std::string& message) {
        log(kLogTitle, message);
        observer_.LateFailure(Name(), message);
        keeper_.Lost(message);
    };
    h.localTime = localTime_;
    return h;
}

void Cm11Interface::Prepare(const InterfaceRequest& request)
{
    if (request.trayWording)
        log("  MENU", "Executing CM11_CM12 Command");
    std::lock_guard lock(mutex_);
    if (!request.trayWording)
        log(" COM ", "CM11 Port = " + port_.name);
    openLink();
    keeper_.Opened();
}

void Cm11Interface::openLink()
{
    if (link_ && link_->Failed())
        link_.reset();
    if (!link_) {
        auto link = std::make_unique<Cm11Link>(port_.devicePath, readTimeout_, handlers(), lines_);
        link->Start();
        link_ = std::move(link);
    }
}

void Cm11Interface::LendLines(Job job, Done done)
{
    std::lock_guard lock(mutex_);
    openLink();
    link_->QueueLineJob(std::move(job), std::move(done));
}

void Cm11Interface::HoldLinesForRadio(bool radio)
{
    std::unique_ptr<Cm11Link> old;
    {
        std::lock_guard lock(mutex_);
        if (lines_.high == radio)
            return;
        lines_.high = radio;
        old = std::move(link_);
    }
    old.reset();
    // Open again at once with the lines as they are now.
    if (keeper_.Keeping())
        keeper_.Keep(PortPath());
}

void Cm11Interface::SetModemLines(std::shared_ptr<ModemLines> lines)
{
    std::lock_guard lock(mutex_);
    lines_.instead = std::move(lines);
}

void Cm11Interface::Send(const InterfaceRequest& request, const DeviceCommand& command, Confirmation confirmed)
{
    // The log names every command handed to an open link, a refused one too, with the
    // house as the command gave it and unit 0 for a whole house.
    const char house = request.addressText.empty() ? command.address.house : request.addressText[0];
    const bool houseWide = command.address.kind == X10Address::Kind::House;
    std::lock_guard lock(mutex_);
    if (!link_)
        throw X10Error("X10 not open.");
    std::exception_ptr failure;
    try {
        link_->Queue(command, [this, confirmed = std::move(confirmed)](bool acknowledged) {
            if (acknowledged)
                keeper_.Answering(true);
            if (!confirmed)
                return;
            if (acknowledged)
                confirmed(std::nullopt);
            else
                confirmed(std::string(kCommsErrorMessage));
        });
    } catch (...) {
        failure = std::current_exception();
    }
    log(kLogTitle, "Send: " + std::string(1, house) + std::to_string(houseWide ? 0 : command.address.unit));
    if (failure)
        std::rethrow_exception(failure);
}

std::optional<FailureReport> Cm11Interface::Report(const InterfaceRequest& request, const std::string& message) const
{
    // A full queue is no fault of the hardware: the way in says so in its own words, and
    // nobody's screen or journal fills with boxes about it.
    if (message.rfind(Cm11Link::kQueueFull, 0) == 0)
        return std::nullopt;
    if (request.trayWording)
        return FailureReport{" ERROR", "CM11/12 hardware not present or active on ComPort. " + message,
                             "CM11/12 hardware not present or active on ComPort.\r\n\r\n" + message};
    return FailureReport{" ERROR  ", "CM11 hardware not present or active on ComPort. " + message,
                         std::string("CM11") + kSerialFailureBoxTail + "\r\n\r\n" + message};
}

void Cm11Interface::UsePort(const SerialPortChoice& port)
{
    std::unique_ptr<Cm11Link> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(link_);
        port_ = port;
    }
    // Stopping cuts the link's waits short; it is joined outside the lock.
    old.reset();
    if (keeper_.Keeping())
        keeper_.Keep(port.devicePath);
}

void Cm11Interface::Chosen(const SerialPortChoice& port, bool)
{
    log(kStartUpLogTitle, "Using COM CM11/CM12");
    UsePort(port);
}

void Cm11Interface::Shutdown()
{
    if (keeper_.Keeping())
        log(kShutdownLogTitle, "Closing CM11");
    keeper_.Release();
    closeLink();
}

std::string Cm11Interface::PortName()
{
    std::lock_guard lock(mutex_);
    return port_.name;
}

std::string Cm11Interface::PortPath()
{
    std::lock_guard lock(mutex_);
    return port_.devicePath;
}

void Cm11Interface::Close()
{
    keeper_.Stop();
    closeLink();
}

void Cm11Interface::closeLink()
{
    std::unique_ptr<Cm11Link> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(link_);
    }
}

bool Cm11Interface::IsOpen()
{
    std::lock_guard lock(mutex_);
    if (link_ && link_->Failed())
        link_.reset();
    return link_ != nullptr;
}

}  // namespace x10

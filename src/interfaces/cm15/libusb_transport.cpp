/*
 * Finds the first CM15A or CM19A on the bus by vendor and product id, opens and claims its
 * interface 0, and moves single packets over its interrupt endpoints. The libusb context lives
 * from construction to destruction, and the device handle from a successful Open to Close. Open
 * needs the device list only until libusb_open holds the device, then takes the endpoints from the
 * active configuration's descriptor. Any failure after the handle opens closes it again, so that
 * Write and Read see either a complete link or no link at all. Failures become EUsbOpen, which
 * carries a LinkState for a person, or EUsbIo for transfers, which ask for a new Open.
 */
#include "interfaces/cm15/libusb_transport.h"

#include <libusb.h>

namespace x10 {
namespace {

constexpr int kConfiguration = 1;
constexpr int kInterface = 0;
// Each read asks for up to this many bytes; Read shrinks the packet to what arrived.
constexpr int kReadSize = 8;
// A write that has not finished by then fails with libusb's timeout error, which Write raises as
// EUsbIo.
constexpr unsigned kWriteTimeoutMs = 1000;

// What the log and the clients see when the device cannot be reached. libusb's own
// words follow each; the model's name follows those that end in "the ".
constexpr const char* kCannotStart = "libusb cannot start: ";
constexpr const char* kCannotList = "Cannot list the USB devices: ";
constexpr const char* kCannotOpen = " cannot be opened: ";
constexpr const char* kAccessHint = " (install the udev rule and join its group)";
constexpr const char* kCannotConfigure = "Cannot configure the ";
constexpr const char* kCannotClaim = "Cannot claim the ";
constexpr const char* kCannotReadDescriptor = "Cannot read the ";
constexpr const char* kDescriptorTail = "'s descriptor: ";
constexpr const char* kNoEndpoints = " has no interrupt endpoints";
constexpr const char* kNotOpen = "The interface is not open";
constexpr const char* kWriteFailed = "USB write failed: ";
constexpr const char* kReadFailed = "USB read failed: ";

// libusb's text for one of its negative error codes, such as the one for LIBUSB_ERROR_ACCESS.
std::string errorText(int code)
{
    return libusb_strerror(static_cast<libusb_error>(code));
}

// What a failed open or claim means for a person.
LinkState stateOf(int code)
{
    // LIBUSB_ERROR_NO_DEVICE and LIBUSB_ERROR_NOT_FOUND both read as NotFound; any code not named
    // here, including a successful 0, gives Failed.
    switch (code) {
    case LIBUSB_ERROR_ACCESS: return LinkState::NoPermission;
    case LIBUSB_ERROR_BUSY: return LinkState::InUse;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return LinkState::NotFound;
    default: return LinkState::Failed;
    }
}

// `model` may be null, as CountDevices passes it, and is written only for a match.
bool isX10Device(libusb_device* device, Cm15Model* model)
{
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read counts as no match, so one bad device does not stop
    // the search.
    if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.idVendor != kX10VendorId)
        return false;
    if (descriptor.idProduct != kCm15ProductId && descriptor.idProduct != kCm19ProductId)
        return false;
    if (model != nullptr)
        *model = descriptor.idProduct == kCm15ProductId ? Cm15Model::CM15A : Cm15Model::CM19A;
    return true;
}

// The device list, freed on every way out.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context)
    {
        // On success, libusb returns the number of devices and a list that holds a reference to
        // each of them; a negative result is an error code.
        const ssize_t n = libusb_get_device_list(context, &list_);
        if (n < 0)
            throw Exception(kCannotList + errorText(static_cast<int>(n)));
        count_ = static_cast<size_t>(n);
    }
    // The 1 releases each device's reference together with the list.
    ~DeviceList() { libusb_free_device_list(list_, 1); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    libusb_device* const* begin() const { return list_; }
    libusb_device* const* end() const { return list_ + count_; }

private:
    libusb_device** list_ = nullptr;
    size_t count_ = 0;
};

}  // namespace

LibUsbTransport::LibUsbTransport()
{
    if (const int r = libusb_init(&context_); r != 0)
        throw Exception(kCannotStart + errorText(r));
}

LibUsbTransport::~LibUsbTransport()
{
    Close();
    libusb_exit(context_);
}

std::string LibUsbTransport::Version() const
{
    const libusb_version* v = libusb_get_version();
    return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->micro) + "." +
           std::to_string(v->nano);
}

int LibUsbTransport::CountDevices()
{
    int count = 0;
    // The list is a temporary that lives until the loop ends, so every device pointer stays valid
    // while it is checked.
    for (libusb_device* device : DeviceList(context_))
        count += isX10Device(device, nullptr) ? 1 : 0;
    return count;
}

Cm15Model LibUsbTransport::Open()
{
    // Releases a device that is already open, so that calling Open twice does not leak a handle.
    Close();
    Cm15Model model = Cm15Model::CM15A;
    {
        // The list's scope closes only after libusb_open has run, because the open handle holds
        // its own reference to the device once the list has been freed.
        DeviceList devices(context_);
        libusb_device* found = nullptr;
        for (libusb_device* device : devices) {
            // The first match wins; with both models attached, the bus order decides which one
            // opens.
            if (isX10Device(device, &model)) {
                found = device;
                break;
            }
        }
        if (found == nullptr)
            throw EUsbOpen(kCm15NotFound, LinkState::NotFound);
        if (const int r = libusb_open(found, &handle_); r != 0) {
            // Close tests this handle, so it must not keep whatever libusb_open left behind.
            handle_ = nullptr;
            std::string text = std::string("The ") + ModelName(model) + kCannotOpen + errorText(r);
            if (r == LIBUSB_ERROR_ACCESS)
                text += kAccessHint;
            throw EUsbOpen(text, stateOf(r));
        }
    }
    const std::string name = ModelName(model);
    try {
        // A kernel driver (ati_remote) may hold the CM19A: libusb detaches it on claim
        // and gives it back on release.
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        int configuration = 0;
        // A configuration that cannot be read is left as it is; only one that reads and differs
        // from 1 is changed.
        if (libusb_get_configuration(handle_, &configuration) == 0 && configuration != kConfiguration)
            if (const int r = libusb_set_configuration(handle_, kConfiguration); r != 0)
                throw Exception(kCannotConfigure + name + ": " + errorText(r));
        if (const int r = libusb_claim_interface(handle_, kInterface); r != 0)
            throw EUsbOpen(kCannotClaim + name + ": " + errorText(r), stateOf(r));

        // Newer CM19A units moved the endpoints: take them from the descriptor.
        libusb_config_descriptor* config = nullptr;
        if (const int r = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config); r != 0)
            throw Exception(kCannotReadDescriptor + name + kDescriptorTail + errorText(r));
        // Endpoint 0 can never be an interrupt endpoint, so zero marks an endpoint not found yet.
        inEndpoint_ = outEndpoint_ = 0;
        if (config->bNumInterfaces > kInterface && config->interface[kInterface].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = config->interface[kInterface].altsetting[0];
            for (int i = 0; i < alt.bNumEndpoints; ++i) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[i];
                // Only interrupt endpoints count; when more than one points the same way, the last
                // one found wins.
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    continue;
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
                    inEndpoint_ = ep.bEndpointAddress;
                else
                    outEndpoint_ = ep.bEndpointAddress;
            }
        }
        // The descriptor is freed before the check below, so that the throw does not leak it.
        libusb_free_config_descriptor(config);
        if (inEndpoint_ == 0 || outEndpoint_ == 0)
            throw Exception("The " + name + kNoEndpoints);
    } catch (...) {
        // Releases the interface and closes the handle on any failure here, so a half-opened
        // device never stays behind before the error is raised again.
        Close();
        throw;
    }
    return model;
}

void LibUsbTransport::Close()
{
    // Does nothing when nothing is open, which lets Open, the destructor and the failure path all
    // call it.
    if (handle_ == nullptr)
        return;
    libusb_release_interface(handle_, kInterface);
    libusb_close(handle_);
    handle_ = nullptr;
}

void LibUsbTransport::Write(const UsbPacket& packet)
{
    if (handle_ == nullptr)
        throw EUsbIo(kNotOpen);
    // libusb takes a non-const buffer, so the packet is copied.
    UsbPacket data = packet;
    int sent = 0;
    const int r = libusb_interrupt_transfer(handle_, outEndpoint_, data.data(), static_cast<int>(data.size()), &sent,
                                            kWriteTimeoutMs);
    if (r != 0)
        throw EUsbIo(kWriteFailed + errorText(r));
    // A transfer that returns 0 but sent fewer bytes still counts as failed; for example, 3 of 5
    // bytes gives "USB write failed: 3 of 5 bytes sent".
    if (sent != static_cast<int>(data.size()))
        throw EUsbIo(kWriteFailed + std::to_string(sent) + " of " + std::to_string(data.size()) + " bytes sent");
}

UsbPacket LibUsbTransport::Read(std::chrono::milliseconds timeout)
{
    if (handle_ == nullptr)
        throw EUsbIo(kNotOpen);
    UsbPacket data(kReadSize);
    int got = 0;
    const int r = libusb_interrupt_transfer(handle_, inEndpoint_, data.data(), kReadSize, &got,
                                            static_cast<unsigned>(timeout.count()));
    // A timeout is not an error: whatever arrived, possibly nothing, comes back as the packet.
    if (r != 0 && r != LIBUSB_ERROR_TIMEOUT)
        throw EUsbIo(kReadFailed + errorText(r));
    data.resize(static_cast<size_t>(got));
    return data;
}

}  // namespace x10

// libusb-1.0's calls, answered by a simulated CM15A or CM19A: preloaded into the
// program (LD_PRELOAD), these definitions come before the real library's, so the
// program's own libusb code runs unchanged against the simulation.
//
// The environment chooses: CM15SIM_MODEL (cm15a, the default, or cm19a) and
// CM15SIM_SOCKET (the control socket's path; none: the device is never driven) and
// CM15SIM_ENDPOINTS ("83,04": the IN and OUT endpoints in hex, moved as on newer CM19A
// units; 81,02 by default).
// Only synchronous transfers are simulated; the asynchronous calls fail with
// LIBUSB_ERROR_NOT_SUPPORTED and leave a note.
#include "cm15sim/control_server.h"
#include "cm15sim/cm15_device.h"

#include <libusb.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

// The context carries nothing; libusb_init hands one out only so that the program has a pointer to
// pass back.
struct libusb_context {
    int unused = 0;
};

struct libusb_device {
    // The device's generation when it was listed; alive() compares it with the current one, so a
    // device listed before an unplug and replug is treated as gone.
    int generation = 0;
    // Starts at 1 for the list's own reference. The count is atomic because the program may ref
    // and unref from several threads.
    std::atomic<int> references{1};
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    // Copied from the device at open, so every later call on the handle is checked against the
    // generation it was opened for.
    int generation = 0;
    // Set only by a successful claim; libusb_close and libusb_release_interface consult it.
    bool claimed = false;
};

namespace {

using x10sim::Cm15Device;
using x10sim::UsbModel;

// The device is declared before the server, which holds a reference to it, so the device is built
// first.
struct Simulation {
    Simulation(UsbModel model, x10sim::Endpoints endpoints) : device(model, endpoints) {}
    Cm15Device device;
    std::unique_ptr<x10sim::ControlServer> server;
};

// The path is kept here for removeSocket, because an atexit handler takes no arguments;
// ControlServer has already refused any path too long for sun_path.
char socketPath[108];

// Registered with atexit because the Simulation is never deleted, so the server's destructor,
// which would unlink the socket, never runs.
void removeSocket()
{
    ::unlink(socketPath);
}

UsbModel modelFromEnvironment()
{
    // An unset variable, or exactly "cm15a" or "CM15A", gives a CM15A; any spelling other than
    // those and "cm19a"/"CM19A" is warned about and also gives a CM15A.
    const char* model = std::getenv("CM15SIM_MODEL");
    if (model == nullptr || std::strcmp(model, "cm15a") == 0 || std::strcmp(model, "CM15A") == 0)
        return UsbModel::CM15A;
    if (std::strcmp(model, "cm19a") != 0 && std::strcmp(model, "CM19A") != 0)
        std::fprintf(stderr, "cm15sim: CM15SIM_MODEL=%s is neither cm15a nor cm19a: a CM15A it is\n", model);
    return std::strcmp(model, "cm19a") == 0 || std::strcmp(model, "CM19A") == 0 ? UsbModel::CM19A : UsbModel::CM15A;
}

x10sim::Endpoints endpointsFromEnvironment()
{
    x10sim::Endpoints endpoints;
    const char* text = std::getenv("CM15SIM_ENDPOINTS");
    unsigned in = 0, out = 0;
    if (text == nullptr)
        return endpoints;
    // IN must have the 0x80 direction bit and lie in 0x80–0x8F, and OUT must lie in 0x01–0x0F.
    // "83,04" passes; "03,04" fails for lacking the IN bit, and so does "83,00" for its zero OUT.
    // Anything refused falls back to the default endpoints.
    if (std::sscanf(text, "%x,%x", &in, &out) == 2 && (in & 0x80) != 0 && (out & 0x80) == 0 && in <= 0x8F && out <= 0x0F &&
        out != 0)
        return {static_cast<uint8_t>(in), static_cast<uint8_t>(out)};
    std::fprintf(stderr, "cm15sim: CM15SIM_ENDPOINTS=%s is not \"IN,OUT\" such as 83,04: 81,02 it is\n", text);
    return endpoints;
}

// Made at the first call and kept for the whole run: the program may call libusb from
// its own static destructors, after any of ours would have run.
Simulation& simulation()
{
    // A function-local static is initialised once, even when threads race on the first call. A
    // server that cannot start prints its error, and the device simply runs undriven.
    static Simulation* const sim = [] {
        auto* s = new Simulation(modelFromEnvironment(), endpointsFromEnvironment());
        const char* path = std::getenv("CM15SIM_SOCKET");
        if (path != nullptr && *path != '\0') {
            try {
                s->server = std::make_unique<x10sim::ControlServer>(s->device, path);
                // Filled only once the server exists, so removeSocket never unlinks a path this
                // run did not listen on.
                std::snprintf(socketPath, sizeof socketPath, "%s", path);
                std::atexit(removeSocket);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }
        return s;
    }();
    return *sim;
}

Cm15Device& device()
{
    return simulation().device;
}

// A device or handle is alive only while the device is plugged in and still in the generation it
// was listed or opened in; after an unplug and replug, old handles get LIBUSB_ERROR_NO_DEVICE.
bool alive(int generation)
{
    return device().Plugged() && device().Generation() == generation;
}

// Configuration 1, interface 0 with one interrupt endpoint each way, in one allocation.
struct ConfigBlock {
    libusb_config_descriptor config{};
    libusb_interface interface{};
    libusb_interface_descriptor alternate{};
    libusb_endpoint_descriptor endpoints[2]{};
};

// config is ConfigBlock's first member, so the pointer returned is also the block's address;
// libusb_free_config_descriptor depends on this when it casts back and deletes the whole block.
libusb_config_descriptor* makeConfig()
{
    auto* block = new ConfigBlock;
    const x10sim::Endpoints endpoints = device().InterruptEndpoints();
    for (int i = 0; i < 2; ++i) {
        libusb_endpoint_descriptor& ep = block->endpoints[i];
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        // Slot 0 is the IN endpoint and slot 1 the OUT endpoint, as CM15SIM_ENDPOINTS configured
        // them.
        ep.bEndpointAddress = i == 0 ? endpoints.in : endpoints.out;
        ep.bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        ep.wMaxPacketSize = x10sim::kMaxPacket;
        ep.bInterval = 10;
    }
    block->alternate.bLength = LIBUSB_DT_INTERFACE_SIZE;
    block->alternate.bDescriptorType = LIBUSB_DT_INTERFACE;
    block->alternate.bNumEndpoints = 2;
    block->alternate.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    block->alternate.endpoint = block->endpoints;
    block->interface.altsetting = &block->alternate;
    block->interface.num_altsetting = 1;
    block->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    block->config.bDescriptorType = LIBUSB_DT_CONFIG;
    block->config.bNumInterfaces = 1;
    block->config.bConfigurationValue = 1;
    block->config.MaxPower = 50;
    block->config.interface = &block->interface;
    return &block->config;
}

int unsupported(const char* call)
{
    device().Note(std::string(call) + " is not simulated");
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** context)
{
    // Building the simulation here reads the environment and starts the control socket at the
    // program's first libusb call.
    simulation();
    // A null context means the default one, so nothing is allocated.
    if (context != nullptr)
        *context = new libusb_context;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* context)
{
    delete context;
}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_setlocale(const char*)
{
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    // Only the capability query itself is reported present; hotplug and every other capability
    // read as absent.
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void)
{
    // The simulator's own number, so that the log shows which library answered.
    static const libusb_version version = {1, 0, 0, 15, "", "cm15sim"};
    return &version;
}

const char* LIBUSB_CALL libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    // Any code not listed here, LIBUSB_ERROR_OTHER among them, gets the catch-all name.
    default: return "LIBUSB_ERROR_OTHER";
    }
}

const char* LIBUSB_CALL libusb_strerror(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/output error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been unplugged)";
    case LIBUSB_ERROR_NOT_FOUND: return "Not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "Interrupted";
    case LIBUSB_ERROR_NO_MEM: return "Out of memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Not supported";
    default: return "Other error";
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    Cm15Device& d = device();
    const bool plugged = d.Plugged();
    // Two zeroed slots hold at most one device plus the null terminator that
    // libusb_free_device_list walks to; the return value is the count, 0 while unplugged.
    auto** devices = new libusb_device*[2]{};
    if (plugged) {
        devices[0] = new libusb_device;
        devices[0]->generation = d.Generation();
    }
    *list = devices;
    return plugged ? 1 : 0;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev)
{
    ++dev->references;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev)
{
    // Deleted at the last reference. For example, listing gives 1, opening adds 1 to make 2,
    // freeing the list with unref leaves 1, and closing the handle reaches 0.
    if (dev != nullptr && --dev->references == 0)
        delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unrefDevices)
{
    if (list == nullptr)
        return;
    if (unrefDevices)
        for (libusb_device** d = list; *d != nullptr; ++d)
            libusb_unref_device(*d);
    delete[] list;
}

// Filled the same for any device argument, whether or not it is still plugged in.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, struct libusb_device_descriptor* descriptor)
{
    *descriptor = {};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0110;
    descriptor->bMaxPacketSize0 = 8;
    descriptor->idVendor = x10sim::kX10Vendor;
    descriptor->idProduct = device().ProductId();
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*)
{
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device*)
{
    return 1;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev)
{
    // A device plugged in again gets a new address, as on a real bus.
    return static_cast<uint8_t>(1 + dev->generation % 127);
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_LOW;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char)
{
    return x10sim::kMaxPacket;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config)
{
    if (!alive(dev->generation))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = makeConfig();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config)
{
    // Only configuration index 0 exists.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_active_config_descriptor(dev, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    delete reinterpret_cast<ConfigBlock*>(config);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    // The device decides whether this generation may be opened, and its libusb code is passed
    // straight back. The handle takes its own reference, so the device outlives the freeing of the
    // list.
    if (const int r = device().Open(dev->generation); r != LIBUSB_SUCCESS)
        return r;
    *handle = new libusb_device_handle{libusb_ref_device(dev), dev->generation, false};
    return LIBUSB_SUCCESS;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context*, uint16_t vendor, uint16_t product)
{
    if (vendor != x10sim::kX10Vendor || product != device().ProductId())
        return nullptr;
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    // A device is opened only if one is listed; a failed open leaves the result null.
    if (libusb_get_device_list(nullptr, &list) > 0 && libusb_open(list[0], &handle) != LIBUSB_SUCCESS)
        handle = nullptr;
    // The unref drops the list's reference, while the open handle keeps its own.
    libusb_free_device_list(list, 1);
    return handle;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;
    // As libusb does, closing gives back what the handle claimed.
    if (handle->claimed)
        device().Release(handle->generation, 0);
    device().Close(handle->generation);
    libusb_unref_device(handle->device);
    delete handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle)
{
    // No reference is added, so the pointer is valid only while the handle is open.
    return handle->device;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* configuration)
{
    if (!alive(handle->generation))
        return LIBUSB_ERROR_NO_DEVICE;
    *configuration = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration)
{
    if (!alive(handle->generation))
        return LIBUSB_ERROR_NO_DEVICE;
    // Only configuration 1 is accepted.
    return configuration == 1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface)
{
    const int r = device().Claim(handle->generation, interface);
    if (r == LIBUSB_SUCCESS)
        handle->claimed = true;
    return r;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface)
{
    // A release without an earlier claim is refused here and never reaches the device.
    if (!handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    // The flag is cleared even if Release then fails, so libusb_close will not release a second
    // time.
    handle->claimed = false;
    return device().Release(handle->generation, interface);
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int)
{
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int)
{
    // 0 means no kernel driver is bound.
    return alive(handle->generation) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int)
{
    return LIBUSB_ERROR_NOT_FOUND;  // no kernel driver holds it
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle*, int)
{
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char)
{
    return alive(handle->generation) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* handle)
{
    return alive(handle->generation) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* transferred, unsigned int timeout)
{
    // The transfer still goes ahead; the missing claim is only noted.
    if (!handle->claimed)
        device().Note("a transfer on an interface that is not claimed");
    return device().Transfer(handle->generation, endpoint, data, length, transferred, timeout);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int* transferred,
                                     unsigned int)
{
    // Nothing is moved, so the count is zeroed before the error is returned.
    if (transferred != nullptr)
        *transferred = 0;
    device().Note("a bulk transfer: the device has interrupt endpoints only");
    return LIBUSB_ERROR_IO;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*,
                                        uint16_t, unsigned int)
{
    device().Note("a control transfer: the device takes none");
    // LIBUSB_ERROR_PIPE is what libusb reports for a stalled endpoint.
    return LIBUSB_ERROR_PIPE;
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int)
{
    // The program sees this as an allocation failure and never holds a transfer, so
    // libusb_free_transfer has nothing to free.
    unsupported("libusb_alloc_transfer");
    return nullptr;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer*)
{
    return unsupported("libusb_submit_transfer");
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer*)
{
    return unsupported("libusb_cancel_transfer");
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer*) {}

int LIBUSB_CALL libusb_handle_events(libusb_context*)
{
    // With no asynchronous transfers, the event loop has nothing to handle; each of these calls
    // fails and leaves a note.
    return unsupported("libusb_handle_events");
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context*, int*)
{
    return unsupported("libusb_handle_events_completed");
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, struct timeval*)
{
    return unsupported("libusb_handle_events_timeout");
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval*, int*)
{
    return unsupported("libusb_handle_events_timeout_completed");
}

}  // extern "C"

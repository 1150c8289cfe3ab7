// The X10 interfaces the program knows, in one list: what the settings store, what the
// window, the web settings and the hub call each one, and how each is made. Everything
// that names or makes interfaces reads it, so a new interface is its folder and its line.
#pragma once

#include "common/logger.h"
#include "interfaces/cm15/usb_driver.h"
#include "interfaces/interface_choice.h"
#include "interfaces/link_keeper.h"
#include "interfaces/x10_interface.h"

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace x10 {

// What an interface is made with. Everything referred to outlives it.
struct InterfaceServices {
    Logger& log;
    // Told what the interface hears; may not be made yet: keep only its address.
    InterfaceObserver& observer;
    // Shows an error box without waiting for anybody to close it.
    std::function<void(const std::string&)> showErrorLater;
    // How long a serial interface waits for each reply.
    std::chrono::milliseconds serialReadTimeout{5000};
    // What makes the USB driver, read at start-up (the program sets it after making the
    // interfaces); null or empty: a USB interface does nothing.
    const std::function<std::shared_ptr<UsbDriver>()>* makeUsbDriver = nullptr;
    // How long an interface in use waits between tries to open its missing device.
    RetryBackoff retryBackoff{};
};

struct InterfaceKind {
    InterfaceChoice choice;    // the setting and the window's list position
    const char* windowName;    // the window's list: "CM11A/CM12A (COM)"
    const char* settingsWord;  // the web settings' word: "cm11"
    const char* modelName;     // the hub's device model: "CM11A"
    // Whether start-up loads the interfaces' drivers (the USB layer) while this one is
    // chosen: the Firecracker's users never needed it, and it is not loaded for them.
    bool loadsDriversAtStart;
    std::unique_ptr<X10Interface> (*make)(const InterfaceServices& services);
};

// Every interface, in the order of their choices.
std::span<const InterfaceKind> InterfaceKinds();
// The kind of `choice`; null for none.
const InterfaceKind* FindInterfaceKind(InterfaceChoice choice);

}  // namespace x10

// The window as a plugin: the program loads it only when it shows a window, so a
// headless run maps none of Qt's GUI libraries.
#pragma once

#include "app/frontend.h"

#include <string>

class QCoreApplication;

namespace x10 {

class HalvorineCore;

// What the plugin gives the program; one object, made by x10_gui_plugin().
struct GuiPlugin {
    QCoreApplication* (*makeApplication)(int& argc, char** argv);
    // The box a second instance shows before it ends.
    void (*showAlreadyRunning)(const char* text);
    FrontEnd* (*makeWindow)();
    void (*attachCore)(FrontEnd* window, HalvorineCore* core);
    // Shows the window unless start-up hid it in the tray; keeps the program running with no window open.
    void (*showAfterStart)(FrontEnd* window);
    void (*destroyWindow)(FrontEnd* window);
};

}  // namespace x10

extern "C" const x10::GuiPlugin* x10_gui_plugin();

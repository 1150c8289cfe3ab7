/*
 * Fills the single GuiPlugin table that x10_gui_plugin hands out, so the program reaches the
 * QApplication, the MainWindow and the already-running box only through these function pointers.
 * Each FrontEnd pointer passed back in must be one that makeWindow returned, since it is cast
 * straight back to MainWindow.
 */
#include "app/gui/plugin.h"

#include "app/gui/main_window.h"

#include <QApplication>
#include <QMessageBox>

namespace {

const char* const kAlreadyRunningTitle = "Application already running";

QCoreApplication* makeApplication(int& argc, char** argv)
{
    return new QApplication(argc, argv);
}

void showAlreadyRunning(const char* text)
{
    QMessageBox::critical(nullptr, kAlreadyRunningTitle, QString::fromUtf8(text));
}

x10::FrontEnd* makeWindow()
{
    return new x10::MainWindow();
}

void attachCore(x10::FrontEnd* window, x10::HalvorineCore* core)
{
    static_cast<x10::MainWindow*>(window)->SetCore(core);
}

void showAfterStart(x10::FrontEnd* window)
{
    auto* w = static_cast<x10::MainWindow*>(window);
    // A window hidden in the tray at start-up is not shown here, but quitting on the last closed
    // window is turned off in both cases.
    if (!w->HiddenAtStart())
        w->show();
    // Hidden in the tray, the program goes on when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
}

void destroyWindow(x10::FrontEnd* window)
{
    delete static_cast<x10::MainWindow*>(window);
}

// Aggregate initialization fills the fields by position, so this order must match the order of
// GuiPlugin's members.
const x10::GuiPlugin kPlugin = {makeApplication, showAlreadyRunning, makeWindow, attachCore, showAfterStart,
                                destroyWindow};

}  // namespace

// extern "C" keeps the name unmangled, so a lookup by that plain string can find it.
extern "C" const x10::GuiPlugin* x10_gui_plugin()
{
    return &kPlugin;
}

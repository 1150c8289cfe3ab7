#pragma once

#include "app/frontend.h"

#include <iosfwd>

namespace x10 {

// No window and no tray: a message box becomes a line on standard error.
class HeadlessFrontEnd : public FrontEnd {
public:
    explicit HeadlessFrontEnd(std::ostream& out);
    void ShowMessage(const std::string& text, const std::string& caption, Icon icon) override;

private:
    std::ostream& out_;
};

// Call before the application object is made, for a run without a window: nothing then
// needs GLib's main loop (a desktop's plugins do), and Qt's own event loop touches less
// memory and wakes sooner.
void ChooseHeadlessEventLoop();

}  // namespace x10

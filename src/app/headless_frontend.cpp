#include "app/headless_frontend.h"

#include <QtGlobal>

#include <ostream>

namespace x10 {

HeadlessFrontEnd::HeadlessFrontEnd(std::ostream& out) : out_(out) {}

void HeadlessFrontEnd::ShowMessage(const std::string& text, const std::string& caption, Icon)
{
    std::string line = text;
    for (char& c : line)
        if (c == '\r' || c == '\n')
            c = ' ';
    out_ << "x10halvorine: " << (caption.empty() ? "" : caption + ": ") << line << std::endl;
}

void ChooseHeadlessEventLoop()
{
    qputenv("QT_NO_GLIB", "1");
}

}  // namespace x10

#include "web/page_files.h"

#include <QFile>

#include <map>
#include <string>

// The resources live in this static library: registered by hand, since nothing else
// refers to them. Outside any namespace, as Qt's macro requires.
static void registerPageResources()
{
    Q_INIT_RESOURCE(web);
}

namespace x10::web {
namespace {

struct PageFile {
    const char* resource;
    const char* contentType;
};

const std::map<std::string, PageFile> kPageFiles = {
    {"/", {":/web/index.html", "text/html; charset=utf-8"}},
    {"/index.html", {":/web/index.html", "text/html; charset=utf-8"}},
    {"/app.js", {":/web/app.js", "text/javascript; charset=utf-8"}},
    {"/style.css", {":/web/style.css", "text/css; charset=utf-8"}},
    {"/manifest.webmanifest", {":/web/manifest.webmanifest", "application/manifest+json"}},
    {"/icon.svg", {":/web/icon.svg", "image/svg+xml"}},
    {"/icon-192.png", {":/web/icon-192.png", "image/png"}},
    {"/icon-512.png", {":/web/icon-512.png", "image/png"}},
};

// What clients read: plain text, for a browser that asked for a page.
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "Not Found\n";
constexpr const char* kMethodNotAllowed = "Method Not Allowed\n";

}  // namespace

void RegisterPageFiles()
{
    static const bool registered = (registerPageResources(), true);
    (void)registered;
}

void ServePageFile(HttpExchange& exchange)
{
    const HttpRequest& request = exchange.Request();
    const auto file = kPageFiles.find(request.path);
    if (file == kPageFiles.end()) {
        exchange.Respond(HttpResponse{404, {{"Content-Type", kPlainText}}, kNotFound});
        return;
    }
    if (request.method != "GET") {
        exchange.Respond(HttpResponse{405, {{"Allow", "GET"}, {"Content-Type", kPlainText}}, kMethodNotAllowed});
        return;
    }
    QFile resource(file->second.resource);
    resource.open(QIODevice::ReadOnly);
    exchange.Respond(HttpResponse{200, {{"Content-Type", file->second.contentType}, {"Cache-Control", "no-cache"}},
                                  resource.readAll()});
}

}  // namespace x10::web

/*
 * Serves the page's compiled-in files through a fixed table from request path to Qt resource and
 * content type, and builds the short HTML error pages the router also uses. RegisterPageFiles must
 * have run before ServePageFile reads a resource, or the resource paths find nothing.
 * ServePageFile checks the path before the method, so an unknown path gets 404 whatever its
 * method, and a known one gets 405 unless it is GET.
 */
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

// One servable file: the Qt resource path it is read from and the Content-Type it is sent with.
struct PageFile {
    const char* resource;
    const char* contentType;
};

// Keys are compared as whole paths, so "/" and "/index.html" are two keys for the same resource,
// and "/app.js?x" matches nothing.
const std::map<std::string, PageFile> kPageFiles = {
    {"/", {":/web/index.html", "text/html; charset=utf-8"}},
    {"/index.html", {":/web/index.html", "text/html; charset=utf-8"}},
    {"/app.js", {":/web/app.js", "text/javascript; charset=utf-8"}},
    {"/style.css", {":/web/style.css", "text/css; charset=utf-8"}},
    {"/manifest.webmanifest", {":/web/manifest.webmanifest", "application/manifest+json"}},
    {"/icon.svg", {":/web/icon.svg", "image/svg+xml"}},
    {"/icon-192.png", {":/web/icon-192.png", "image/png"}},
    {"/icon-512.png", {":/web/icon-512.png", "image/png"}},
    {"/icon-maskable-512.png", {":/web/icon-maskable-512.png", "image/png"}},
};

// What clients read: plain text, for a browser that asked for a page.
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "Not Found\n";
constexpr const char* kMethodNotAllowed = "Method Not Allowed\n";

}  // namespace

void RegisterPageFiles()
{
    // A function-local static is initialized once, and thread-safely, so the comma expression
    // registers the resources on the first call only; later calls just read the flag.
    static const bool registered = (registerPageResources(), true);
    (void)registered;
}

bool WantsHtml(const HttpRequest& request)
{
    return request.Header("accept").find("text/html") != std::string::npos;
}

HttpResponse HtmlErrorPage(int status, const std::string& heading, const std::string& text, bool link)
{
    // Only fixed texts go in: nothing of the request is echoed into the page.
    std::string html = "<!doctype html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>" + heading + " - X10 Halvorine</title>\n<h1>" + heading + "</h1>\n<p>" + text + "</p>\n";
    // The router passes false for its 421 page, since a link to "/" under the same host name would
    // be refused again.
    if (link)
        html += "<p><a href=\"/\">Open the remote</a></p>\n";
    // no-store keeps a browser from caching an error in place of the page it asked for.
    return HttpResponse{status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                        QByteArray::fromStdString(html)};
}

void ServePageFile(HttpExchange& exchange)
{
    const HttpRequest& request = exchange.Request();
    const auto file = kPageFiles.find(request.path);
    if (file == kPageFiles.end()) {
        if (WantsHtml(request))
            exchange.Respond(HtmlErrorPage(404, "Not found", "There is no such page here.", true));
        else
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

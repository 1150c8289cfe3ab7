// The page itself: its HTML, script, style and icons, compiled into the program as Qt
// resources, so there is nothing to install beside it. Served to GET only, with
// no-cache so that a phone asks again and picks up a new version at its next visit.
#pragma once

#include "web/http_server.h"

namespace x10::web {

// Registers the compiled-in files; the first call does it, later ones nothing.
void RegisterPageFiles();

// Whether the request comes from a browser's address bar (it accepts HTML).
bool WantsHtml(const HttpRequest& request);
// A short HTML page for a browser that gets an error instead of the page: a heading, a
// sentence, and a link to the remote unless `link` is false.
HttpResponse HtmlErrorPage(int status, const std::string& heading, const std::string& text, bool link);

// Answers with the file at the request's path, 404 for an unknown path, 405 for a
// method other than GET.
void ServePageFile(HttpExchange& exchange);

}  // namespace x10::web

// The JSON both ways of every API call: the answer (a JSON body that no cache keeps, or
// {"error":"..."}), the object a call sent, and a whole-number field's check with the
// text that tells the caller the range. Shared by the API's parts so that their answers
// and range messages read alike.
#pragma once

#include "web/http_server.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>
#include <set>
#include <string>

namespace x10::web {

// `extra` headers follow the JSON ones (a refreshed session cookie, Allow, Retry-After).
HttpResponse JsonReply(int status, const QJsonObject& body, const HttpHeaders& extra = {});
HttpResponse ErrorReply(int status, const std::string& message, const HttpHeaders& extra = {});

// The request's body when it is a JSON object; empty for anything else.
std::optional<QJsonObject> RequestObject(const HttpRequest& request);

// A whole JSON number within [low, high] goes to `out`; false (and `out` unchanged) otherwise.
bool WholeNumber(const QJsonValue& value, int low, int high, int& out);
// "must be a whole number from <low> to <high>"
std::string WholeNumberRule(int low, int high);
// An entry of a numbered list, such as {"slot": 3, ...} in "slots": its number (`key`, 1 to
// `count`, not named before in `seen`) and its object, or the problem ("slots[0].slot: ...",
// "slot 3: named twice").
struct NumberedEntry {
    int n = 0;
    QJsonObject object;
    std::string problem;
};
NumberedEntry ReadNumberedEntry(const QJsonValue& value, qsizetype index, const std::string& list,
                                const std::string& key, int count, std::set<int>& seen);

// Whether a text holds a control character (below U+0020, DEL, a C1 control, a line or
// paragraph separator or a direction mark: common/strconv.h): names and other texts the
// page edits hold none, since TCP clients and the log read them as lines.
bool HasControlCharacter(const QString& text);

}  // namespace x10::web

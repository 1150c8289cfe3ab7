/*
 * Builds the API's JSON answers and reads what a caller sent. JsonReply and ErrorReply produce a
 * compact JSON body with a JSON content type and a no-store cache rule. RequestObject accepts only
 * a body that parses as a JSON object. WholeNumber and WholeNumberRule pair a range check with its
 * message, and ReadNumberedEntry uses both, with a caller-held set of numbers already seen, to
 * check a list one entry at a time.
 */
#include "web/api_json.h"

#include "common/strconv.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace x10::web {

HttpResponse JsonReply(int status, const QJsonObject& body, const HttpHeaders& extra)
{
    HttpResponse response{status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                          QJsonDocument(body).toJson(QJsonDocument::Compact)};
    // The extra headers are appended after the two JSON ones, so they come last; a header with the
    // same name is added alongside, not replaced.
    response.headers.insert(response.headers.end(), extra.begin(), extra.end());
    return response;
}

HttpResponse ErrorReply(int status, const std::string& message, const HttpHeaders& extra)
{
    return JsonReply(status, QJsonObject{{"error", QString::fromStdString(message)}}, extra);
}

std::optional<QJsonObject> RequestObject(const HttpRequest& request)
{
    QJsonParseError parseError{};
    // A parse error gives no object, and so does valid JSON that is an array or a bare value such
    // as 3.
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

bool WholeNumber(const QJsonValue& value, int low, int high, int& out)
{
    if (!value.isDouble())
        return false;
    // JSON numbers are all doubles, so 3 and 3.0 both count as whole, while 2.5 in [1, 4] fails
    // the floor test below.
    const double number = value.toDouble();
    // The range first: only a number in it may be converted to int.
    if (number < low || number > high || std::floor(number) != number)
        return false;
    out = static_cast<int>(number);
    return true;
}

std::string WholeNumberRule(int low, int high)
{
    return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

NumberedEntry ReadNumberedEntry(const QJsonValue& value, qsizetype index, const std::string& list,
                                const std::string& key, int count, std::set<int>& seen)
{
    NumberedEntry entry;
    const std::string where = list + "[" + std::to_string(index) + "]";
    if (!value.isObject()) {
        entry.problem = where + ": must be an object";
        return entry;
    }
    entry.object = value.toObject();
    // A missing key gives an undefined value, which fails isDouble and is reported as out of
    // range; entry.n stays 0 then.
    if (!WholeNumber(entry.object.value(QString::fromStdString(key)), 1, count, entry.n))
        entry.problem = where + "." + key + ": " + WholeNumberRule(1, count);
    else if (!seen.insert(entry.n).second)
        entry.problem = key + " " + std::to_string(entry.n) + ": named twice";
    return entry;
}

bool HasControlCharacter(const QString& text)
{
    // toUcs4 joins surrogate pairs, so a character above U+FFFF is checked as one code point.
    for (const char32_t c : text.toUcs4())
        if (IsControlCharacter(c))
            return true;
    return false;
}

}  // namespace x10::web

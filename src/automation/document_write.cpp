// Writing the automation document: fields in the order a person reads them (not Qt's
// alphabetical one), 2-space indent, and an object or list of plain values on one line,
// so that a step or a list of days reads as one.

#include "automation/document_json.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <utility>
#include <vector>

namespace x10::automation {
namespace {

// A JSON value with its keys in the order given.
struct Node {
    // Plain nodes are written as their text; Object and List nodes are written by recursing
    // through items.
    enum class Kind { Plain, Object, List };
    Kind kind = Kind::Plain;
    std::string plain;  // a number, true or false, or a quoted text, as written
    // keys[i] names items[i]; a list leaves keys empty, and write reads keys only for objects.
    std::vector<std::string> keys;  // an object's, one for each of its items
    std::vector<Node> items;

    // Returns the node so fields can be chained in one statement; keys keep the order they were
    // added, which is the order written.
    Node& add(const std::string& key, Node value)
    {
        keys.push_back(key);
        items.push_back(std::move(value));
        return *this;
    }
};

Node text(const std::string& value)
{
    // Qt's JSON writer escapes the text; the brackets of the one-item list are dropped.
    const QByteArray list = QJsonDocument(QJsonArray{QString::fromStdString(value)}).toJson(QJsonDocument::Compact);
    // Example: value a"b is written as ["a\"b"], and mid(1, size - 2) keeps "a\"b" with its
    // quotes; Compact mode puts no spaces or newlines next to the brackets.
    return {Node::Kind::Plain, list.mid(1, list.size() - 2).toStdString(), {}, {}};
}

Node number(std::int64_t value)
{
    return {Node::Kind::Plain, std::to_string(value), {}, {}};
}

Node boolean(bool value)
{
    return {Node::Kind::Plain, value ? "true" : "false", {}, {}};
}

Node object()
{
    return {Node::Kind::Object, {}, {}, {}};
}

Node list()
{
    return {Node::Kind::List, {}, {}, {}};
}

// Also true for a node with no items.
bool allPlain(const Node& node)
{
    for (const Node& value : node.items)
        if (value.kind != Node::Kind::Plain)
            return false;
    return true;
}

// Appends to out; indent is the column where the node's own line starts, and its items go two
// further in.
void write(const Node& node, int indent, std::string& out)
{
    if (node.kind == Node::Kind::Plain) {
        out += node.plain;
        return;
    }
    const bool isObject = node.kind == Node::Kind::Object;
    const std::size_t count = node.items.size();
    out += isObject ? '{' : '[';
    // The root, at indent 0, is always spread over lines even when all its values are plain;
    // nested containers of plain values stay on one line.
    const bool oneLine = allPlain(node) && indent > 0;
    const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
    for (std::size_t i = 0; i < count; ++i) {
        // Example: a list of two days inside an object at indent 2 comes out as ["mon", "tue"]
        // when oneLine; otherwise each item starts its own line, two spaces in from its parent.
        out += i == 0 ? (oneLine ? "" : "\n" + inner) : (oneLine ? ", " : ",\n" + inner);
        if (isObject)
            out += text(node.keys[i]).plain + ": ";
        write(node.items[i], indent + 2, out);
    }
    // An empty container closes right after its opening bracket, giving {} or [].
    if (count > 0 && !oneLine)
        out += "\n" + std::string(static_cast<std::size_t>(indent), ' ');
    out += isObject ? '}' : ']';
}

void addCommand(Node& node, const Command& command)
{
    // An address, when set, is written instead of the slot.
    if (command.address)
        node.add("address", text(command.address->Text()));
    else
        node.add("slot", number(command.slot));
    node.add("command", text(CommandWord(command.function)));
    if (command.amount)
        node.add("amount", number(*command.amount));
}

Node actionNode(const Action& action)
{
    Node node = object();
    // A non-empty scene makes the action a scene call, and its command is then not written.
    if (!action.scene.empty())
        node.add("scene", text(action.scene));
    else
        addCommand(node, action.command);
    return node;
}

std::string twoDigits(int value)
{
    // Example: 7 gives "07", 12 gives "12".
    return (value < 10 ? "0" : "") + std::to_string(value);
}

Node sceneNode(const Scene& scene)
{
    Node steps = list();
    for (const Step& step : scene.steps) {
        Node node = object();
        addCommand(node, step.command);
        // A pause of zero or less is left out.
        if (step.pause > 0)
            node.add("pause", number(step.pause));
        steps.items.push_back(std::move(node));
    }
    Node node = object();
    node.add("id", text(scene.id)).add("name", text(scene.name)).add("steps", std::move(steps));
    return node;
}

Node scheduleNode(const Schedule& schedule)
{
    Node node = object();
    node.add("id", text(schedule.id)).add("name", text(schedule.name)).add("enabled", boolean(schedule.enabled));
    Node days = list();
    // Days are written in index order, 0 to 6, by their DayWord names; with none set the list is
    // written as [].
    for (int day = 0; day < 7; ++day)
        if (schedule.days[static_cast<std::size_t>(day)])
            days.items.push_back(text(DayWord(day)));
    node.add("days", std::move(days));
    if (schedule.dates) {
        const DateRange& range = *schedule.dates;
        Node dates = object();
        // Month and day as MM-DD: month 3, day 5 gives "03-05".
        dates.add("from", text(twoDigits(range.fromMonth) + "-" + twoDigits(range.fromDay)));
        dates.add("to", text(twoDigits(range.toMonth) + "-" + twoDigits(range.toDay)));
        node.add("dates", std::move(dates));
    }
    if (schedule.at) {
        // at counts minutes after midnight: 450 gives "07:30". A set time wins over sun, and with
        // neither no time field is written.
        node.add("at", text(twoDigits(*schedule.at / 60) + ":" + twoDigits(*schedule.at % 60)));
    } else if (schedule.sun) {
        node.add("sun", text(SunWord(*schedule.sun))).add("offset", number(schedule.offset));
    }
    node.add("random", number(schedule.random)).add("do", actionNode(schedule.action));
    return node;
}

Node triggerNode(const Trigger& trigger)
{
    Node when = object();
    // A nonzero sensor number chooses the sensor form; otherwise the address and the heard
    // function are written.
    if (trigger.sensor)
        when.add("sensor", number(trigger.sensor)).add("event", text(trigger.sensorEvent));
    else
        when.add("address", text(trigger.address.Text())).add("function", text(HeardFunctionWord(trigger.function)));
    Node node = object();
    node.add("id", text(trigger.id)).add("name", text(trigger.name)).add("enabled", boolean(trigger.enabled));
    node.add("when", std::move(when)).add("do", actionNode(trigger.action));
    return node;
}

template <typename T, typename Make>
Node listOf(const std::vector<T>& values, Make make)
{
    Node node = list();
    for (const T& value : values)
        node.items.push_back(make(value));
    return node;
}

}  // namespace

QByteArray WriteAutomationDocument(const AutomationDocument& document)
{
    Node root = object();
    root.add("revision", number(document.revision));
    root.add("scenes", listOf(document.scenes, sceneNode));
    root.add("schedules", listOf(document.schedules, scheduleNode));
    root.add("triggers", listOf(document.triggers, triggerNode));
    std::string out;
    // Written at indent 0, so each top-level field takes its own line; the final newline ends the
    // file.
    write(root, 0, out);
    out += '\n';
    return QByteArray::fromStdString(out);
}

}  // namespace x10::automation

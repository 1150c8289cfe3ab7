/*
 * Decides whether a request's Host header names this machine. HostName strips any port and IPv6
 * brackets, and normalName lowercases the name and drops a trailing dot. HostAllowed then accepts
 * IP literals, localhost, the machine's name (bare or with .local) and any entry in the allowed
 * list.
 */
#include "web/host_check.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace x10::web {
namespace {

// A trailing dot marks a fully qualified name, so "Lamp.Local." and "lamp.local" compare equal.
QString normalName(QString name)
{
    name = name.trimmed().toLower();
    if (name.endsWith('.'))
        name.chop(1);
    return name;
}

}  // namespace

std::string HostName(const std::string& host)
{
    const QString text = QString::fromStdString(host).trimmed();
    // A bracketed literal with no closing bracket gives an empty name, which HostAllowed refuses.
    if (text.startsWith('[')) {
        const qsizetype end = text.indexOf(']');
        return end < 0 ? std::string() : text.mid(1, end - 1).toStdString();
    }
    const qsizetype colon = text.indexOf(':');
    // More than one colon and no brackets: an IPv6 literal without a port.
    if (colon >= 0 && text.indexOf(':', colon + 1) < 0)
        return text.left(colon).toStdString();
    return text.toStdString();
}

bool HostAllowed(const std::string& host, const std::string& machineName, const std::string& allowedHosts)
{
    const QString name = normalName(QString::fromStdString(HostName(host)));
    if (name.isEmpty())
        return false;
    // Any text that QHostAddress parses as an address is allowed, so a request made by bare IP
    // passes here.
    if (QHostAddress address; address.setAddress(name))
        return true;
    if (name == "localhost")
        return true;
    const QString machine = normalName(QString::fromStdString(machineName));
    if (!machine.isEmpty() && (name == machine || name == machine + ".local"))
        return true;
    for (const QString& allowed : QString::fromStdString(allowedHosts).split(',', Qt::SkipEmptyParts))
        if (normalName(allowed) == name)
            return true;
    return false;
}

}  // namespace x10::web

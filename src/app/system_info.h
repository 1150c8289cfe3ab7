// Facts about the machine for the log's system-information block.
#pragma once

#include <string>

namespace x10 {

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release); empty when unknown.
std::string OsPrettyName();
// Kernel name and release, such as "Linux 6.1.0-18-amd64".
std::string KernelNameAndRelease();
// The model name the processor reports, at most 48 characters, blanks trimmed.
std::string ProcessorName();

// The machine's IPv4 address in dotted form, or empty. When the host name resolves
// to a loopback address (Debian maps it to 127.0.1.1), the first non-loopback IPv4
// address of the interfaces is taken instead: a phone cannot reach loopback.
std::string HostIpAddress();

}  // namespace x10

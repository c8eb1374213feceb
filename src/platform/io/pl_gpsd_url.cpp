// The gpsd port name's rule.  See pl_gpsd_url.h.
#include "pl_gpsd_url.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

// Splits a gpsd port name into socket address, port and device path, without any lookup or
// connection. PlGpsdParseUrl cuts the text at its delimiters and hands the pieces to ParsePort,
// ParseDevice and ParseHost in that order, so the first piece refused decides the phrase returned.
// The pieces are written to the caller's struct as they pass, so its contents count only when the
// result is null.
const char kScheme[] = "gpsd://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;

const char kBadPort[] = "the port is not a number from 1 to 65535";
const char kBadHost[] = "the host is not a numeric address (names are not looked up: give the address, or localhost)";
const char kBadBrackets[] = "an IPv6 address in brackets must be followed by nothing, ':PORT' or '/DEVICE'";
const char kBadDevice[] = "the device path holds a byte that is not printable ASCII, a quote or a backslash";
const char kLongDevice[] = "the device path is longer than 200 bytes";

bool ParsePort(const char *text, size_t length, unsigned *port)
{
    // Five digits at most keep the value under 100000, so the sum below cannot overflow; "65536"
    // gets through here and fails the range check. Leading zeros count as digits: "00080" is port
    // 80.
    if (length == 0 || length > 5)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

bool ParseHost(const char *host, size_t length, unsigned port, PlGpsdUrl *out)
{
    char text[64];
    // Refused rather than cut short, as one byte must stay for the terminator; the longest IPv6
    // text with its brackets still fits.
    if (length >= sizeof text)
        return false;
    memcpy(text, host, length);
    text[length] = '\0';
    // Clears the fields the branches below leave unset, such as the IPv6 flow label and scope.
    memset(&out->address, 0, sizeof out->address);
    if (length == 0 || strcmp(text, "localhost") == 0)
        snprintf(text, sizeof text, "127.0.0.1");
    if (text[0] == '[') {
        if (length < 3 || text[length - 1] != ']')
            return false;
        // Overwrites the closing bracket, so inet_pton sees "::1" for "[::1]".
        text[length - 1] = '\0';
        sockaddr_in6 *six = reinterpret_cast<sockaddr_in6 *>(&out->address);
        if (inet_pton(AF_INET6, text + 1, &six->sin6_addr) != 1)
            return false;
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(port));
        out->length = sizeof *six;
        return true;
    }
    sockaddr_in *four = reinterpret_cast<sockaddr_in *>(&out->address);
    if (inet_pton(AF_INET, text, &four->sin_addr) != 1)
        return false;
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<uint16_t>(port));
    out->length = sizeof *four;
    return true;
}

const char *ParseDevice(const char *device, PlGpsdUrl *out)
{
    size_t length = strlen(device);
    if (length > kPlGpsdDeviceMax)
        return kLongDevice;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up compare above 0x7E instead of as negative numbers.
        unsigned char c = static_cast<unsigned char>(device[i]);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return kBadDevice;
    }
    memcpy(out->device, device, length + 1);
    return nullptr;
}

} // namespace

bool PlGpsdIsUrl(const char *text) { return strncmp(text, kScheme, kSchemeLength) == 0; }

const char *PlGpsdParseUrl(const char *url, PlGpsdUrl *out)
{
    if (!PlGpsdIsUrl(url))
        return "not a gpsd:// name";
    const char *host = url + kSchemeLength;
    // The first slash ends the host and port, so a colon inside the device path is never taken for
    // the port's.
    const char *device = strchr(host, '/');
    const char *hostEnd = device != nullptr ? device : host + strlen(host);
    const char *portText = nullptr;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (host < hostEnd && host[0] == '[') {
        const char *close = static_cast<const char *>(memchr(host, ']', static_cast<size_t>(hostEnd - host)));
        if (close == nullptr)
            return kBadHost;
        if (close + 1 < hostEnd) {
            if (close[1] != ':')
                return kBadBrackets;
            portText = close + 2;
        }
    } else {
        portText = static_cast<const char *>(memchr(host, ':', static_cast<size_t>(hostEnd - host)));
        if (portText != nullptr)
            ++portText;
    }
    out->port = kPlGpsdDefaultPort;
    const char *nameEnd = hostEnd;
    if (portText != nullptr) {
        if (!ParsePort(portText, static_cast<size_t>(hostEnd - portText), &out->port))
            return kBadPort;
        // Steps back over the colon: in "[::1]:3000" portText is at offset 6, and the host ends at
        // 5.
        nameEnd = portText - 1;
    }
    out->device[0] = '\0';
    // A lone trailing slash names no device; otherwise the path keeps its leading slash.
    if (device != nullptr && device[1] != '\0') {
        const char *why = ParseDevice(device, out);
        if (why != nullptr)
            return why;
    }
    if (!ParseHost(host, static_cast<size_t>(nameEnd - host), out->port, out))
        return kBadHost;
    return nullptr;
}

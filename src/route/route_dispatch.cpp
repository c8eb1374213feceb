// The route message dispatcher: recognises the form of a message and hands
// it to its parser.  It is the only route file that calls the parsers; the
// parsers call only the record and the shared field readers.
#include "platform/text/pl_wchar.h"
#include "route/route_internal.h"

namespace {

// Unit at a position of the text, or 0 when the text ends before it.
char16_t UnitAt(const char16_t *text, size_t position)
{
    for (size_t i = 0; i < position; ++i) {
        if (text[i] == 0)
            return 0;
    }
    return text[position];
}

} // namespace

int32_t ParseRouteMessage(int32_t unused, char16_t *message, RouteParams **result)
{
    RouteParams *record = RouteRecord();
    if (record == nullptr || record->points == nullptr || message == nullptr || result == nullptr)
        return 0;
    record->pointCount = 0;
    record->routeOption = 0;
    int32_t parsed = 0;
    if (wcsstr(message, u"(TNC") != nullptr) {
        if (UnitAt(message, 4) == u',') {
            if (UnitAt(message, 20) == u',')
                parsed = ParseTncWideMessage(unused, message);
            else
                parsed = ParseTncNarrowMessage(unused, message);
        } else {
            parsed = ParseTncListMessage(unused, message);
        }
    } else if (wcsstr(message, u"$QJWLOC") != nullptr) {
        parsed = ParseLocationMessage(unused, message);
    }
    *result = parsed >= 1 ? record : nullptr;
    return parsed;
}

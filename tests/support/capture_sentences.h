// What a GPS capture holds that must come through the reader: in the framed
// methods each run from a dollar sign to the next line feed with no other
// dollar sign and no zero byte inside, at most 255 bytes (delivered without
// its line feed); byte by byte, every line of at most 255 bytes as it
// stands.  Shared by the Linux capture tests and the Win32 host's run.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> ExpectedSentences(const std::string &bytes, int method)
{
    std::vector<std::string> out;
    if (method == 1) {
        for (size_t at = 0; at < bytes.size();) {
            size_t end = bytes.find('\n', at);
            if (end == std::string::npos)
                break;
            if (end + 1 - at <= 255)
                out.push_back(bytes.substr(at, end + 1 - at));
            at = end + 1;
        }
        return out;
    }
    for (size_t at = bytes.find('$'); at != std::string::npos;) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            break;
        size_t other = bytes.find('$', at + 1);
        if (other < end) {
            at = other;
            continue;
        }
        std::string run = bytes.substr(at, end + 1 - at);
        if (run.size() <= 255 && run.find('\0') == std::string::npos)
            out.push_back(run.substr(0, run.size() - 1));
        at = bytes.find('$', end + 1);
    }
    return out;
}

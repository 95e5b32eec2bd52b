// The test tools that stand in for helper programs get the job file's path
// as the rest of their command line, after their own quoted path.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring JobPathFromCommandLine() {
    const std::wstring line = ::GetCommandLineW();
    size_t i = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == L'"') quoted = !quoted;
        else if (line[i] <= L' ' && !quoted) break;
    }
    while (i < line.size() && line[i] <= L' ') ++i;
    return line.substr(i);
}

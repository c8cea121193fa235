// Checks of a built shared object as a file: the lines that the binutils
// print about it, and that it needs nothing at run time beyond the C library
// and the dynamic loader.
#ifndef TESTS_MODULE_FILE_H
#define TESTS_MODULE_FILE_H

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The lines a command prints, one string each.
inline std::vector<std::string> command_lines(const std::string &cmd)
{
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return lines;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        lines.push_back(s);
    }
    pclose(p);
    return lines;
}

// Only libc and the loader are needed, and no C++ runtime is reached from
// the file at all, not even lazily (__cxa_finalize is the C library's,
// called by every shared object).
inline void expect_needs_only_the_c_library(const std::string &path)
{
    std::vector<std::string> needed;
    for (const std::string &l : command_lines("readelf -d '" + path + "'"))
        if (l.find("(NEEDED)") != std::string::npos)
            needed.push_back(l.substr(l.find('[')));
    for (const std::string &n : needed)
        EXPECT_TRUE(n == "[libc.so.6]" || n.rfind("[ld-linux", 0) == 0) << n;
    EXPECT_FALSE(needed.empty());
    for (const std::string &l : command_lines("nm -D --undefined-only '" + path + "'"))
        EXPECT_TRUE(
            l.find("_Z") == std::string::npos && l.find("__gxx") == std::string::npos &&
            (l.find("__cxa") == std::string::npos || l.find("__cxa_finalize") != std::string::npos))
            << l;
}

#endif

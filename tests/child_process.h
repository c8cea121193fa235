// Running a program as a child, for the tests that check what a program
// does: its environment and arguments in the form exec takes, its standard
// streams from and to files, and the files read back.
#ifndef CHILD_PROCESS_H
#define CHILD_PROCESS_H

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

// Strings with the null-terminated array of pointers to them that exec takes.
struct exec_strings {
    std::vector<std::string> strings;
    std::vector<char *> pointers;

    explicit exec_strings(std::vector<std::string> s) : strings(std::move(s))
    {
        for (std::string &e : strings)
            pointers.push_back(e.data());
        pointers.push_back(nullptr);
    }
    char **data() { return pointers.data(); }
};

// This process's environment without the variable `name` ("NAME="), with
// `extra` ("NAME=value" each) added.
inline exec_strings environment_without(const char *name, const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, name, strlen(name)) != 0)
            env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return exec_strings(std::move(env));
}

// In the child: standard input from in_fd, standard output and error to the
// files out and err (made afresh); false if any of it failed.
inline bool redirect_standard_streams(int in_fd, const std::filesystem::path &out,
                                      const std::filesystem::path &err)
{
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return in_fd >= 0 && out_fd >= 0 && err_fd >= 0 && dup2(in_fd, 0) >= 0 &&
           dup2(out_fd, 1) >= 0 && dup2(err_fd, 2) >= 0;
}

inline std::string read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

#endif

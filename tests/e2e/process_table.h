// process_table: the processes of this Linux system as /proc shows them, for the tests that
// find a program's children or stop a whole process group.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>

#include <vector>

struct ProcessEntry {
    pid_t pid = 0;
    char state = 0; // 'R', 'S', 'T' when stopped, 'Z' ...
    long parent = 0;
    long group = 0;
};

// Every process that /proc lists at the moment of the call.
std::vector<ProcessEntry> processTable();
#endif

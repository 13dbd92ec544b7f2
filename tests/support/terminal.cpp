// test_support: a program run on a terminal of its own (Linux: a pseudo-terminal).
#include "test_support.h"

#include <cstdlib>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options, unsigned short columns,
                        const std::function<void(const std::string&)>& seen) {
    RunResult result;
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int master = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        return result;
    }
    if (pid == 0) {
        for (const auto& [name, value] : options.env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.workDir.empty() || chdir(options.workDir.c_str()) == 0) {
            execv(program.c_str(), argv.data());
        }
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.out.append(buffer, size_t(n));
        if (seen) {
            seen(result.out);
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace testsupport

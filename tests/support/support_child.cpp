// support_child: a program for the tests of test_support. Its first argument picks what it
// does:
//   args A B ...   prints each further argument on a line of its own
//   env NAME       prints the variable's value, or "<unset>"
//   cwd            prints its working folder
//   flood N        writes N lines to stdout and N lines to stderr, alternating
//   exit N         prints "out" to stdout and "err" to stderr, returns N
//   hold [LINE]    prints "ready", then reads stdin to its end, prints LINE, returns 3
//   spew out|err N writes N MiB of 'x' to stdout or stderr, without a line end, returns 0
//   lines A B ...  prints each further argument as a line as it stands, returns 0
//   sleep N        prints "asleep", then sleeps N seconds and returns 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

int run(const std::vector<std::string>& args) {
    if (args.empty()) {
        return 100;
    }
    const std::string& mode = args[0];
    if (mode == "args") {
        for (size_t i = 1; i < args.size(); ++i) {
            printf("[%s]\n", args[i].c_str());
        }
        return 0;
    }
    if (mode == "env" && args.size() == 2) {
#if defined(_WIN32)
        std::wstring name(args[1].begin(), args[1].end());
        wchar_t value[4096];
        DWORD n = GetEnvironmentVariableW(name.c_str(), value, 4096);
        if (n == 0 || n >= 4096) {
            printf("<unset>\n");
        } else {
            printf("%s\n", std::filesystem::path(std::wstring(value, n)).u8string().c_str());
        }
#else
        const char* value = getenv(args[1].c_str());
        printf("%s\n", value != nullptr ? value : "<unset>");
#endif
        return 0;
    }
    if (mode == "cwd") {
        printf("%s\n", std::filesystem::current_path().u8string().c_str());
        return 0;
    }
    if (mode == "flood" && args.size() == 2) {
        long n = strtol(args[1].c_str(), nullptr, 10);
        for (long i = 0; i < n; ++i) {
            printf("out %ld\n", i);
            fprintf(stderr, "err %ld\n", i);
        }
        return 0;
    }
    if (mode == "exit" && args.size() == 2) {
        printf("out\n");
        fprintf(stderr, "err\n");
        return int(strtol(args[1].c_str(), nullptr, 10));
    }
    if (mode == "spew" && args.size() == 3) {
        FILE* pStream = args[1] == "err" ? stderr : stdout;
        const std::string chunk(1 << 20, 'x');
        for (long n = strtol(args[2].c_str(), nullptr, 10); n > 0; --n) {
            fwrite(chunk.data(), 1, chunk.size(), pStream);
        }
        return 0;
    }
    if (mode == "lines") {
        for (size_t i = 1; i < args.size(); ++i) {
            printf("%s\n", args[i].c_str());
        }
        return 0;
    }
    if (mode == "sleep" && args.size() == 2) {
        printf("asleep\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(strtol(args[1].c_str(), nullptr, 10)));
        return 0;
    }
    if (mode == "hold") {
        printf("ready\n");
        fflush(stdout);
        while (getchar() != EOF) {
        }
        if (args.size() == 2) {
            printf("%s\n", args[1].c_str());
        }
        return 3;
    }
    return 100;
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(std::filesystem::path(argv[i]).u8string());
    }
    return run(args);
}
#else
int main(int argc, char* argv[]) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif

// spibridge xfer's memory against the size it moves: the peak resident size of the program for
// a --read of 1 MiB and of 1 GiB (answers written raw to /dev/null), in instant timing on the
// simulated echo. Answers are written out as they arrive, so both should take the same.
// Usage: xfer_memory_bench PATH-OF-SPIBRIDGE (with the simulated driver on the library path).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: xfer_memory_bench PATH-OF-SPIBRIDGE\n");
        return 2;
    }
    for (const char *count : {"1048576", "1073741824"}) {
        std::vector<std::string> arguments = {argv[1], "xfer",   "--raw", "--clock",
                                              "30M",   "--read", count};
        std::vector<char *> pointers;
        for (std::string &a : arguments) {
            pointers.push_back(a.data());
        }
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (posix_spawn(&child, argv[1], &actions, nullptr, pointers.data(), environ) != 0) {
            std::perror("posix_spawn");
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("xfer --read %10s: exit %d, peak resident %ld KiB, %.1f s\n", count,
                    WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss, seconds);
    }
    return 0;
}

#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

extern char **environ;

namespace {

// A pipe whose ends are closed automatically; both ends close on exec, the child gets its own
// copies through dup2.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    int Read() const { return fds[0]; }
    int Write() const { return fds[1]; }
    void CloseRead() { CloseFd(fds[0]); }
    void CloseWrite() { CloseFd(fds[1]); }
    static void CloseFd(int &fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>> &changes) {
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string variable(*entry);
        std::string name = variable.substr(0, variable.find('='));
        if (changes.count(name) == 0) {
            result.push_back(variable);
        }
    }
    for (const auto &[name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

size_t Occurrences(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

struct ChildProcess::Pipes {
    Pipe in;
    Pipe out;
    Pipe err;
};

ChildProcess::ChildProcess(const ProcessSpec &spec)
    : spec_(spec),
      pipes_(std::make_unique<Pipes>()),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.timeoutMs)) {
    // A child that ends without reading its input must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    Pipe &in = pipes_->in;
    Pipe &out = pipes_->out;
    Pipe &err = pipes_->err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.Read(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Write(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.Write(), STDERR_FILENO);

    std::vector<std::string> environment = ChildEnvironment(spec.environment);
    std::vector<char *> envp;
    for (std::string &variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string program = spec.program;
    std::vector<std::string> arguments = spec.arguments;
    std::vector<char *> argv = {program.data()};
    for (std::string &argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // The child starts with the usual dispositions of the signals a test sends, and none of
    // them blocked, even when the tests run where they are ignored (started in the background)
    // or blocked (a sanitizer's runtime), but for those the test wants ignored: an ignored
    // signal stays ignored across the spawn.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    std::vector<std::pair<int, struct sigaction>> before;
    for (int ignored : spec.ignoredSignals) {
        sigdelset(&defaults, ignored);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        before.emplace_back(ignored, ignore);
        sigaction(ignored, &ignore, &before.back().second);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    for (const auto &[ignored, action] : before) {
        sigaction(ignored, &action, nullptr);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }
    pid_ = pid;
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();

    // The inputs are far below a pipe's capacity, so this write does not wait for the child.
    size_t written = 0;
    while (written < spec.input.size()) {
        ssize_t n = write(in.Write(), spec.input.data() + written, spec.input.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // the child has already closed its input
        }
        written += static_cast<size_t>(n);
    }
    if (spec.closeInput) {
        in.CloseWrite();
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

ProcessResult ChildProcess::Finish() {
    if (pid_ <= 0) {
        throw std::logic_error("ChildProcess::Finish: the child is already finished");
    }
    Pipe &out = pipes_->out;
    Pipe &err = pipes_->err;
    ProcessResult result;
    size_t step = 0;  // the next of spec_.steps
    pollfd fds[2] = {{out.Read(), POLLIN, 0}, {err.Read(), POLLIN, 0}};
    std::string *sinks[2] = {&result.output, &result.errors};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline_ - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timedOut = true;
            kill(pid_, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                    while (i == 0 && step < spec_.steps.size() &&
                           static_cast<int>(Occurrences(result.output, spec_.steps[step].after)) >=
                               spec_.steps[step].count) {
                        const int signal = spec_.steps[step++].signal;
                        if (signal == 0) {
                            out.CloseRead();
                            fds[0].fd = -1;
                            break;
                        }
                        kill(pid_, signal);
                    }
                    if (fds[0].fd < 0) {
                        break;
                    }
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // end of that stream; the Pipe closes it
                }
            }
        }
    }

    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = -WTERMSIG(status);
    }
    return result;
}

ProcessResult RunProcess(const ProcessSpec &spec) {
    return ChildProcess(spec).Finish();
}

// Windows form of the child-process runner: CreateProcess with a pipe for each standard stream.
// A console program writes its line ends as CR LF; the output is read as text, the way a console
// shows it, so the results compare with the same expected texts as on the other platforms.
#include <windows.h>

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_process.h"

namespace {

// A handle that closes itself.
class Handle {
  public:
    Handle() = default;
    ~Handle() { Close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE *Out() { return &handle_; }
    HANDLE Get() const { return handle_; }
    void Close() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// A pipe whose parent end (read or write) stays in this process; only the child's end is
// inherited.
void MakePipe(Handle *read, Handle *write, bool childReads) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(read->Out(), write->Out(), &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed: " + std::to_string(GetLastError()));
    }
    HANDLE parentEnd = childReads ? write->Get() : read->Get();
    SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0);
}

std::string UpperCase(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The environment block for the child: this process's variables with the changes applied.
// Variable names are compared without regard to case, as Windows does.
std::vector<char> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>> &changes) {
    std::map<std::string, std::string> changed;
    for (const auto &entry : changes) {
        changed[UpperCase(entry.first)] = entry.first;
    }
    std::vector<char> block;
    auto append = [&block](const std::string &variable) {
        block.insert(block.end(), variable.begin(), variable.end());
        block.push_back('\0');
    };
    char *strings = GetEnvironmentStringsA();
    // Entries such as "=C:=C:\dir" start with '='; their name runs to the second '='.
    for (const char *entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        std::string variable(entry);
        std::string name = variable.substr(0, variable.find('=', 1));
        if (changed.count(UpperCase(name)) == 0) {
            append(variable);
        }
    }
    FreeEnvironmentStringsA(strings);
    for (const auto &[name, value] : changes) {
        if (value) {
            append(name + "=" + *value);
        }
    }
    block.push_back('\0');
    return block;
}

void ReadAll(HANDLE pipe, std::string *sink) {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        sink->append(buffer, count);
    }
}

std::string AsText(const std::string &raw) {
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            continue;
        }
        text += raw[i];
    }
    return text;
}

}  // namespace

ProcessResult RunProcess(const ProcessSpec &spec) {
    Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
    MakePipe(&inRead, &inWrite, true);
    MakePipe(&outRead, &outWrite, false);
    MakePipe(&errRead, &errWrite, false);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead.Get();
    startup.hStdOutput = outWrite.Get();
    startup.hStdError = errWrite.Get();

    std::vector<char> environment = ChildEnvironment(spec.environment);
    // The tests' arguments hold no quotes or backslashes: quoting each is enough.
    std::string commandLine = "\"" + spec.program + "\"";
    for (const std::string &argument : spec.arguments) {
        commandLine += " \"" + argument + "\"";
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(spec.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                        environment.data(), nullptr, &startup, &process)) {
        throw std::runtime_error("CreateProcess " + spec.program +
                                 " failed: " + std::to_string(GetLastError()));
    }
    Handle processHandle, threadHandle;
    *processHandle.Out() = process.hProcess;
    *threadHandle.Out() = process.hThread;
    inRead.Close();
    outWrite.Close();
    errWrite.Close();

    std::string rawOutput;
    std::string rawErrors;
    std::thread outReader(ReadAll, outRead.Get(), &rawOutput);
    std::thread errReader(ReadAll, errRead.Get(), &rawErrors);

    // The inputs are far below a pipe's capacity; a child that has ended makes the write fail,
    // which is ignored.
    size_t written = 0;
    while (written < spec.input.size()) {
        DWORD count = 0;
        if (!WriteFile(inWrite.Get(), spec.input.data() + written,
                       static_cast<DWORD>(spec.input.size() - written), &count, nullptr)) {
            break;
        }
        written += count;
    }
    if (spec.closeInput) {
        inWrite.Close();
    }

    ProcessResult result;
    if (WaitForSingleObject(processHandle.Get(), static_cast<DWORD>(spec.timeoutMs)) ==
        WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(processHandle.Get(), 1);
        WaitForSingleObject(processHandle.Get(), INFINITE);
    }
    inWrite.Close();
    outReader.join();
    errReader.join();

    DWORD exitCode = 0;
    GetExitCodeProcess(processHandle.Get(), &exitCode);
    // A crash ends the process with an exception code such as 0xC0000005: never 0 or 1.
    result.exitStatus = static_cast<int>(exitCode);
    result.output = AsText(rawOutput);
    result.errors = AsText(rawErrors);
    return result;
}

// POSIX form of the platform layer: dlopen, dlsym, dlclose, nanosleep on the monotonic clock.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform.h"

PlatformModule Platform_LoadModule(const char *fileName) {
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

PlatformSymbol Platform_FindSymbol(PlatformModule module, const char *name) {
    void *address = dlsym(module, name);
    PlatformSymbol symbol = nullptr;
    // dlsym hands back an object pointer; copying its bits is the portable way to a function.
    static_assert(sizeof(symbol) == sizeof(address), "function and object pointers differ");
    std::memcpy(&symbol, &address, sizeof(symbol));
    return symbol;
}

void Platform_FreeModule(PlatformModule module) {
    dlclose(module);
}

namespace {

// Sleeps to an absolute deadline so that signals cannot shorten the wait.
void SleepNanoseconds(uint64_t ns) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000u);
    deadline.tv_nsec += static_cast<long>(ns % 1000000000u);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

void Platform_SleepMicroseconds(uint32_t us) {
    SleepNanoseconds(static_cast<uint64_t>(us) * 1000u);
}

bool Platform_LoadFailure(const char *subject, char *message, uint32_t size) {
    const char *text = dlerror();
    if (text == nullptr) {
        text = "";
    }
    if (size > 0) {
        std::snprintf(message, size, "%s", text);
    }
    // The loader names the file it could not open: a missing dependency names another one.
    const size_t length = std::strlen(subject);
    return std::strncmp(text, subject, length) == 0 && text[length] == ':' &&
           std::strstr(text, std::strerror(ENOENT)) != nullptr;
}

void Platform_SleepMs(uint32_t ms) {
    SleepNanoseconds(static_cast<uint64_t>(ms) * 1000000u);
}

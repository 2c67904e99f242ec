// POSIX form of the platform layer: dlopen, dlsym, dlclose, nanosleep on the monotonic clock.
#include <dlfcn.h>

#include <cerrno>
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

void Platform_SleepMs(uint32_t ms) {
    // Sleep to an absolute deadline so that signals cannot shorten the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Windows form of the platform layer: LoadLibraryExA restricted to the application's folder
// and the system folder, GetProcAddress, FreeLibrary, Sleep.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform.h"

PlatformModule Platform_LoadModule(const char *fileName) {
    // A bare-name LoadLibrary would also search the current directory and PATH, where anyone
    // could plant a driver; the driver is installed beside the program or in the system folder.
    return LoadLibraryExA(fileName, nullptr,
                          LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

PlatformSymbol Platform_FindSymbol(PlatformModule module, const char *name) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(module), name);
    PlatformSymbol symbol = nullptr;
    static_assert(sizeof(symbol) == sizeof(address), "function pointer sizes differ");
    std::memcpy(&symbol, &address, sizeof(symbol));
    return symbol;
}

void Platform_FreeModule(PlatformModule module) {
    FreeLibrary(static_cast<HMODULE>(module));
}

void Platform_SleepMicroseconds(uint32_t us) {
    // Sleep has millisecond steps: the whole ones asleep, the rest on the performance counter.
    LARGE_INTEGER start, frequency, now;
    QueryPerformanceCounter(&start);
    QueryPerformanceFrequency(&frequency);
    if (us >= 1000) {
        Sleep(us / 1000);
    }
    const LONGLONG ticks = static_cast<LONGLONG>(us) * frequency.QuadPart / 1000000;
    do {
        QueryPerformanceCounter(&now);
    } while (now.QuadPart - start.QuadPart < ticks);
}

bool Platform_LoadFailure(const char *subject, char *message, uint32_t size) {
    const DWORD error = GetLastError();
    if (size > 0) {
        char text[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr);
        // The system's text ends with a line break.
        for (size_t n = std::strlen(text); n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n');
             --n) {
            text[n - 1] = '\0';
        }
        std::snprintf(message, size, "%s: %s (error %lu)", subject, text,
                      static_cast<unsigned long>(error));
    }
    return error == ERROR_MOD_NOT_FOUND;
}

void Platform_SleepMs(uint32_t ms) {
    Sleep(ms);
}

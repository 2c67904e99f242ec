// Windows form of the platform layer: LoadLibraryExA restricted to the application's folder
// and the system folder, GetProcAddress, FreeLibrary, Sleep.
#include <windows.h>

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

void Platform_SleepMs(uint32_t ms) {
    Sleep(ms);
}

// The operating-system services the library needs: loading the bridge driver module, looking
// up its entry points, releasing it, and sleeping. POSIX and Windows forms live side by side.
#ifndef SPIBRIDGE_PLATFORM_H
#define SPIBRIDGE_PLATFORM_H

#include <cstdint>

// File name of the bridge driver module on this platform.
#if defined(_WIN32)
#define PLATFORM_DRIVER_FILE_NAME "usbbridge.dll"
#else
#define PLATFORM_DRIVER_FILE_NAME "libusbbridge.so"
#endif

// Opaque module handle; null when loading failed.
using PlatformModule = void *;
using PlatformSymbol = void (*)();

// Loads a module by file name. POSIX: the normal library search path. Windows: the
// application's folder and the system folder only, never the current directory or PATH, so
// a planted copy cannot be picked up.
PlatformModule Platform_LoadModule(const char *fileName);

// The address of an exported name, or null when the module does not export it.
PlatformSymbol Platform_FindSymbol(PlatformModule module, const char *name);

// Releases a module; the result is ignored.
void Platform_FreeModule(PlatformModule module);

// Blocks the calling thread for at least `ms` milliseconds.
void Platform_SleepMs(uint32_t ms);

// Blocks the calling thread for at least `us` microseconds.
void Platform_SleepMicroseconds(uint32_t us);

// Right after Platform_LoadModule or Platform_FindSymbol of `subject` (the file or entry-point
// name) failed on this thread: the loader's own text about it, NUL-terminated and cut to `size`
// bytes (nothing is written when size is 0). True when the loader found no file of that name,
// as opposed to a file it could not load.
bool Platform_LoadFailure(const char *subject, char *message, uint32_t size);

#endif  // SPIBRIDGE_PLATFORM_H

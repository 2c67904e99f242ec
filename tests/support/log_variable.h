// SPIBRIDGE_LOG, which the library reads at each driver load to turn its driver-call log on, set
// or unset (nullptr) for the loads a test makes next.
#ifndef SPIBRIDGE_TESTS_SUPPORT_LOG_VARIABLE_H
#define SPIBRIDGE_TESTS_SUPPORT_LOG_VARIABLE_H

#include <cstdlib>

inline void SetLogVariable(const char *value) {
#ifdef _WIN32
    // The empty value removes the variable there.
    _putenv_s("SPIBRIDGE_LOG", value == nullptr ? "" : value);
#else
    if (value == nullptr) {
        unsetenv("SPIBRIDGE_LOG");
    } else {
        setenv("SPIBRIDGE_LOG", value, 1);
    }
#endif
}

#endif  // SPIBRIDGE_TESTS_SUPPORT_LOG_VARIABLE_H

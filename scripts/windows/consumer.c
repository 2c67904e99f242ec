/* A C program of a library user: it takes every exported function from spibridge.dll through
 * the import library, so linking it proves the import library names each one as the DLL
 * exports it, the standard-call self-test on 32-bit Windows included. The names come from the
 * list the build writes from exports.map (spibridge_exports.inc), so none is left out. Run, it
 * calls the self-test, which needs no driver. */
#include <stdio.h>

#include "spibridge.h"

typedef void (*AnyFunction)(void);

int main(void) {
    const AnyFunction functions[] = {
#define SPIBRIDGE_EXPORT(name) (AnyFunction) name,
#include "spibridge_exports.inc"
#undef SPIBRIDGE_EXPORT
    };
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        if (functions[i] == NULL) {
            printf("consumer: function %u has no address\n", (unsigned)i);
            return 1;
        }
    }
    static const struct {
        uint32_t value;
        uint32_t expected;
    } cases[] = {{5u, 105u}, {4294967295u, 99u}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint32_t result = 0;
        StatusCode status = Infra_TestFunction(cases[i].value, &result);
        if (status != 0 || result != cases[i].expected) {
            printf("consumer: Infra_TestFunction(%lu) gave status %lu, result %lu\n",
                   (unsigned long)cases[i].value, (unsigned long)status, (unsigned long)result);
            return 1;
        }
    }
    return 0;
}

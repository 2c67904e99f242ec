// Fault injection: rules that make chosen calls of chosen entry points fail with a chosen status,
// so tests can reach every failure branch of a caller through the real driver boundary.
#ifndef USBBRIDGE_SIM_DRIVER_FAULTS_H
#define USBBRIDGE_SIM_DRIVER_FAULTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usbbridge.h"

// The sixteen entry points, in the order a caller resolves them.
#define USBBRIDGE_SIM_ENTRY(name) name,
enum class EntryPoint { UB_ENTRY_POINTS(USBBRIDGE_SIM_ENTRY) };
#undef USBBRIDGE_SIM_ENTRY

#define USBBRIDGE_SIM_ENTRY(name) +1
constexpr int kEntryPointCount = 0 UB_ENTRY_POINTS(USBBRIDGE_SIM_ENTRY);
#undef USBBRIDGE_SIM_ENTRY

// The exported name, "UB_Open" and so on.
const char *entryPointName(EntryPoint e);
std::optional<EntryPoint> entryPointByName(const std::string &name);
// Whether the entry point moves bytes (UB_Read, UB_Write), so a rule may filter on the count.
bool entryPointMovesBytes(EntryPoint e);

struct FaultRule {
    EntryPoint call = EntryPoint::GetLibraryVersion;
    uint64_t nth = 1;              // which matching call fails, counting from 1
    std::optional<uint32_t> size;  // count only calls asking to move exactly this many bytes
    UbStatus status = UB_IO_ERROR;
    bool repeat = false;  // the nth and every later matching call fail
};

// Counts the calls each rule matches over the life of the simulator and says which call fails.
class FaultInjector {
  public:
    explicit FaultInjector(std::vector<FaultRule> rules);

    // Registers one call of `call` asking to move `size` bytes (0 for calls that move none).
    // Every rule for that entry point counts it; the first rule that fires gives the status.
    std::optional<UbStatus> onCall(EntryPoint call, uint32_t size = 0);

  private:
    std::vector<FaultRule> rules_;
    std::vector<uint64_t> seen_;  // matching calls per rule
};

#endif  // USBBRIDGE_SIM_DRIVER_FAULTS_H

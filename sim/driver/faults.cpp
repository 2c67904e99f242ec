/*
 * Names the entry points and decides, call by call, whether a fault rule sets the status. The
 * names and the enum expand from the same list, so a position in one is the value in the other.
 */
#include "driver/faults.h"

#include <array>

namespace {

#define USBBRIDGE_SIM_ENTRY_NAME(name) "UB_" #name,
const std::array<const char *, kEntryPointCount> kNames = {
    UB_ENTRY_POINTS(USBBRIDGE_SIM_ENTRY_NAME)};
#undef USBBRIDGE_SIM_ENTRY_NAME

}  // namespace

const char *entryPointName(EntryPoint e) {
    return kNames[static_cast<size_t>(e)];
}

std::optional<EntryPoint> entryPointByName(const std::string &name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            return static_cast<EntryPoint>(i);
        }
    }
    return std::nullopt;
}

bool entryPointMovesBytes(EntryPoint e) {
    return e == EntryPoint::Read || e == EntryPoint::Write;
}

FaultInjector::FaultInjector(std::vector<FaultRule> rules)
    : rules_(std::move(rules)), seen_(rules_.size(), 0) {}

std::optional<UbStatus> FaultInjector::onCall(EntryPoint call, uint32_t size) {
    std::optional<UbStatus> result;
    // The loop runs on after a rule fires, since later rules must still count this call.
    for (size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule &rule = rules_[i];
        if (rule.call != call || (rule.size && *rule.size != size)) {
            continue;
        }
        // With nth 2, a rule fires on its second match only, or with repeat on the second, third
        // and so on.
        const uint64_t n = ++seen_[i];
        const bool fires = rule.repeat ? n >= rule.nth : n == rule.nth;
        if (fires && !result) {
            result = rule.status;
        }
    }
    return result;
}

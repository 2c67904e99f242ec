/*
 * A pin change updates the register and then drives the world; a whole-byte shift leaves the
 * clocking to the world and only brings the data-out bit up to date afterwards.
 */
#include "chip/pins.h"

void EnginePins::set(PinBank bank, PinBankState next, SimTime t) {
    PinBankState &current = bank == PinBank::Low ? low_ : high_;
    if (current == next) {
        return;
    }
    current = next;
    world_.drive(bank, next.value, next.direction, t);
}

void EnginePins::setLowLine(int line, bool level, SimTime t) {
    PinBankState next = low_;
    const auto bit = static_cast<uint8_t>(1u << line);
    next.value = static_cast<uint8_t>(level ? (next.value | bit) : (next.value & ~bit));
    set(PinBank::Low, next, t);
}

uint8_t EnginePins::sample(PinBank bank, SimTime t) {
    const PinBankState s = state(bank);
    const uint8_t outside = world_.sense(bank, t);
    // Value 0x0F, direction 0x03 and outside 0xF8 give 0x03 | 0xF8 = 0xFB.
    return static_cast<uint8_t>((s.value & s.direction) | (outside & ~s.direction));
}

bool EnginePins::shiftBytes(const ByteShift &shift, const uint8_t *out, size_t n, uint8_t *in) {
    // On false the registers are unchanged, so SerialEngine can clock the same bytes edge by edge.
    if (n == 0 || !world_.shiftBytes(shift, out, n, in)) {
        return false;
    }
    // SerialEngine comes here only for MSB-first data, so bit 0 went last; it is stored without a
    // drive call.
    if (out) {
        low_.value =
            static_cast<uint8_t>((out[n - 1] & 1u) ? (low_.value | 0x02) : (low_.value & ~0x02));
    }
    return true;
}

void RecordingPinWorld::drive(PinBank bank, uint8_t value, uint8_t direction, SimTime t) {
    drives_.push_back(PinDrive{bank, value, direction, t});
    inner_->drive(bank, value, direction, t);
}

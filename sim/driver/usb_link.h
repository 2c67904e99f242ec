// What carrying bytes over USB costs the host, in real timing. The host controller moves bulk
// data in bus frames: a write is not done before the frame that carries it has passed, and
// answers that are not yet in the driver's buffer when a read asks for them come in a later
// frame. High-speed chips run on 125 us micro-frames, the full-speed one on 1 ms frames; bulk
// data then moves at the rate such a link sustains in practice.
#ifndef USBBRIDGE_SIM_DRIVER_USB_LINK_H
#define USBBRIDGE_SIM_DRIVER_USB_LINK_H

#include <chrono>
#include <cstddef>

#include "chip/chip_model.h"

struct UsbLinkCost {
    std::chrono::nanoseconds frame;
    std::chrono::nanoseconds perByte;

    // One frame, plus the bytes at the link's bulk rate.
    std::chrono::nanoseconds of(size_t bytes) const {
        return frame + perByte * static_cast<std::chrono::nanoseconds::rep>(bytes);
    }
    // Answers come in packets of `payload` bytes, each after two modem-status bytes that cost
    // link time as well.
    std::chrono::nanoseconds ofAnswers(size_t bytes, size_t payload) const {
        const size_t packets = (bytes + payload - 1) / payload;
        return of(bytes + packets * kPacketStatusBytes);
    }
};

inline UsbLinkCost usbLinkCost(const ChipModel &model) {
    return UsbLinkCost{model.usbFrame, model.usbPerByte};
}

#endif  // USBBRIDGE_SIM_DRIVER_USB_LINK_H

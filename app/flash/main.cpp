// spibridge-flash: reads, writes, erases and verifies a serial NOR flash on one chip select of a
// channel, or the same on the flashes of several channels at once. The method is the flash
// engine's (spiflash.h); this is its front end: the options, the parts, their threads and the
// combined outcome. One part's command and what it shows is the Programmer's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "command_line.h"
#include "options.h"
#include "programmer.h"
#include "progress.h"
#include "session.h"
#include "signals.h"
#include "spibridge.h"
#include "values.h"

const char kProgramName[] = "spibridge-flash";

namespace {

// A part of the run: its channel, held open to the end, and its flash.
struct Part {
    std::string name;  // "channel 1 (FL02)"
    Channel channel;
    std::unique_ptr<Programmer> programmer;
};

// What each command does to a part, in the line that sums up a run of several.
const char *Done(Command command) {
    switch (command) {
        case Command::Id:
            return "identified";
        case Command::Read:
            return "read";
        case Command::Write:
            return "written";
        case Command::Erase:
            return "erased";
        case Command::Verify:
            return "verified";
        case Command::Unprotect:
            return "unprotected";
    }
    return "done";
}

// A serial number as the end of a file name: letters, digits, '-' and '_' as they are, every
// other byte as %XX, so no text a device reports can reach another folder, and two serial
// numbers never make one name.
std::string FileNamePart(const std::string &serial) {
    std::string name;
    for (const char c : serial) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_') {
            name += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            name += escaped;
        }
    }
    return name;
}

// How the part on channel `index` is told apart, its bar on `row` when the run drives several;
// `*name` gets "channel 1 (FL02)". Its recovery file's name takes the serial number the device
// reports.
PartName NameOf(uint32_t index, int row, bool several, std::string *name) {
    DeviceInfoNode info{};
    std::string serial;
    if (SPI_GetChannelInfo(index, &info) == 0) {
        serial.assign(info.serialNumber, strnlen(info.serialNumber, sizeof info.serialNumber));
    }
    const std::string channel = "channel " + std::to_string(index);
    *name = channel + " (" + DriverText(serial.data(), serial.size()) + ")";
    PartName part;
    part.key = FileNamePart(serial.empty() ? channel : serial);
    part.several = several;
    if (several) {
        part.prefix = *name + ": ";
        part.label = channel + " ";
        part.row = row;
    }
    return part;
}

// The channels the command line names, each once: 0 with `indices` set, else the exit status
// after the message.
int ChooseChannels(const std::vector<Selector> &selectors, std::vector<uint32_t> *indices) {
    for (const Selector &selector : selectors) {
        uint32_t index = 0;
        if (const int status = ChooseChannel(selector, &index); status != 0) {
            return status;
        }
        for (const uint32_t taken : *indices) {
            if (taken == index) {
                return UsageError("channel " + std::to_string(index) + " is named twice");
            }
        }
        indices->push_back(index);
    }
    return 0;
}

// `work` for each of `count` parts: from a thread each when there are several, the calls of
// different channels running side by side in the library. Nothing escapes a part's work.
template <typename Work>
void ForEachPart(size_t count, Work work) {
    const auto guarded = [&work](size_t i) {
        try {
            work(i);
        } catch (const std::bad_alloc &) {
            Error("out of memory");
        }
    };
    if (count == 1) {
        guarded(0);
        return;
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back(guarded, i);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
}

// The exit status of a run of several parts: a stop's, when a signal stopped one; else 1 when
// one failed; else 2 when one was refused as used wrongly (an erase off its boundaries); else 0.
int Combined(const std::vector<int> &results) {
    int combined = 0;
    for (const int result : results) {
        if (result > 2) {
            return Interrupted();
        }
        if (result == 1 || (result == 2 && combined == 0)) {
            combined = result;
        }
    }
    return combined;
}

int Run(const Options &options) {
    Driver driver;
    if (const int status = driver.Load(options.channel.verbose); status != 0) {
        return status;
    }
    std::vector<uint32_t> indices;
    if (const int status = ChooseChannels(options.selectors, &indices); status != 0) {
        return status;
    }
    const bool several = indices.size() > 1;
    const bool barsShown = !options.quiet && isatty(fileno(stderr)) != 0 &&
                           SetProgressRows(static_cast<int>(indices.size()));
    std::vector<std::unique_ptr<Part>> parts;
    std::vector<ChannelSettings> settings(indices.size(), options.channel);
    std::vector<PartName> names(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        parts.push_back(std::make_unique<Part>());
        settings[i].selector = Selector{indices[i], std::nullopt, std::nullopt};
        names[i] = NameOf(indices[i], static_cast<int>(i), several, &parts[i]->name);
    }
    // Every part is opened and identified before any is changed: a part that cannot be ends
    // the run with all of them as they were.
    std::vector<int> opened(parts.size(), 1);
    ForEachPart(parts.size(), [&](size_t i) {
        Part &part = *parts[i];
        opened[i] = part.channel.Open(settings[i], 30000000);
        if (opened[i] == 0) {
            part.programmer = std::make_unique<Programmer>(options, part.channel.handle(),
                                                           std::move(names[i]), barsShown);
            opened[i] = part.programmer->Open();
        }
    });
    if (const int status = Combined(opened); status != 0) {
        if (several) {
            Error("no part was changed");
        }
        return status;
    }
    // FILE is read once, for the part that takes the most of it; a smaller part refuses what
    // does not fit.
    std::vector<uint8_t> image;
    if (*options.command == Command::Write || *options.command == Command::Verify) {
        const uint64_t offset = options.offset.value_or(0);
        const Programmer *roomiest = parts.front()->programmer.get();
        for (const auto &part : parts) {
            if (part->programmer->info().size > roomiest->info().size) {
                roomiest = part->programmer.get();
            }
        }
        if (const int status = LoadImage(options, roomiest->info().size, offset, &image);
            status != 0) {
            return status;
        }
    }
    // Each part is closed as soon as it is done, its flash first.
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> results(parts.size(), 1);
    ForEachPart(parts.size(), [&](size_t i) {
        Part &part = *parts[i];
        results[i] = part.programmer->Run(image);
        part.programmer.reset();
        const int closed = part.channel.Close();
        if (results[i] == 0) {
            results[i] = closed;
        }
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!several) {
        return results[0] != 0 ? results[0] : StopExitStatus();
    }
    std::string failed;
    size_t good = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (results[i] == 0) {
            ++good;
        } else {
            failed += (failed.empty() ? "" : ", ") + parts[i]->name;
        }
    }
    const std::string outcome = std::to_string(good) + " of " + std::to_string(parts.size()) +
                                " parts " + Done(*options.command);
    if (!failed.empty()) {
        Error(outcome + "; not " + failed);
    } else if (!options.quiet) {
        char time[32];
        std::snprintf(time, sizeof time, "%.2f", seconds);
        Say(options.file == "-" ? stderr : stdout, outcome + " in " + time + " s");
    }
    const int combined = Combined(results);
    if (combined == 2) {
        std::fputs(kFlashUsage, stderr);
    }
    return combined != 0 ? combined : StopExitStatus();
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, &options); status >= 0) {
        return status;
    }
    StopOnSignals(SecondSignal::Counted);
    try {
        return Run(options);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "%s: out of memory\n", kProgramName);
        return 1;
    }
}

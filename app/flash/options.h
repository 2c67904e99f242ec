// spibridge-flash's command line: the usage and help texts, and what a command line asks for.
#ifndef SPIBRIDGE_FLASH_OPTIONS_H
#define SPIBRIDGE_FLASH_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

extern const char kFlashUsage[];

enum class Command { Id, Read, Write, Erase, Verify, Unprotect };

struct Options {
    ChannelSettings channel;          // the first channel named, and the bus on every channel
    std::vector<Selector> selectors;  // every channel named, each carrying a part

    std::optional<Command> command;
    std::string file;
    std::optional<uint64_t> offset;
    std::optional<uint64_t> length;
    bool all = false;
    bool noVerify = false;
    std::optional<std::string> recovery;  // write: where the kept bytes wait (FILE.recovery)
    bool check = false;  // read twice, and keep the file only when both reads agree
    bool quiet = false;
    double pageUs = 700;
};

// -1 when a command is to run; else the exit status, after --help or --version has been
// answered or a usage error reported on standard error. Nothing touches the driver.
int ParseArguments(int argc, char **argv, Options *options);

#endif  // SPIBRIDGE_FLASH_OPTIONS_H

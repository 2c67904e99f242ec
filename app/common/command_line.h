// The command line of every program on the library: one table of the options they share, one
// parser, and one form for what it cannot take: "<program>: <what>" on standard error, then the
// usage, and exit status 2. An unknown option, an option without its value and an option given
// twice are refused alike in every program and command.
#ifndef SPIBRIDGE_APP_COMMAND_LINE_H
#define SPIBRIDGE_APP_COMMAND_LINE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session.h"

// One option: its name, the placeholder of its value (null for an option without one), its
// line of help, and whether it may be given more than once (each time with its own value).
struct OptionSpec {
    const char *name;
    const char *value;
    const char *help;
    bool repeats = false;
};

// The channel options, shared by every program that drives a channel, and the options every
// program takes. A program takes those of them it lists, by name.
const OptionSpec &SharedOption(const char *name);

// The help of the named shared options, one aligned entry each, for a program's --help.
std::string SharedOptionsHelp(const std::vector<const char *> &names);

// The usage the next usage error prints after its line; each program sets it once it knows the
// command.
void SetUsage(const std::string &usage);

// "<program>: <what>" and the usage on standard error; returns 2, the usage-error exit status.
int UsageError(const std::string &what);

// The options and operands of one command line.
class CommandLine {
  public:
    // Takes `arguments` against `options` (shared ones by name through SharedOption, or a
    // program's own); -1 when they are good, else 2 after the usage error. "-" alone is an
    // operand; anything else starting with '-' is an option. An option's value is the argument
    // after it, whatever it is. --help and --version stand alone.
    int Parse(const std::vector<std::string> &arguments, const std::vector<OptionSpec> &options);

    bool Has(const std::string &name) const { return given_.count(name) != 0; }
    // The option's value; for one that repeats, the first.
    std::optional<std::string> Value(const std::string &name) const;
    // Every value the option was given, in order.
    std::vector<std::string> Values(const std::string &name) const;
    const std::vector<std::string> &operands() const { return operands_; }

    // The channel options given (--channel, --serial, --description, --cs, --mode, --clock,
    // --verbose) into `settings`, the first channel named when several are; -1, or 2 after the
    // usage error for a bad value.
    int TakeChannel(ChannelSettings *settings) const;

    // The channels named: one for each --channel N, or one for each --serial TEXT (the
    // --description, given once, going with a lone serial or standing alone); none named, the
    // default channel. Channels are named by index or by texts, not both. -1, or 2 after the
    // usage error.
    int TakeSelectors(std::vector<Selector> *selectors) const;

  private:
    std::map<std::string, std::vector<std::string>> given_;
    std::vector<std::string> operands_;
};

// Answers --help (printing `help`) or --version when the command line is one of them:
// 0 then; -1 otherwise.
int AnswerHelpOrVersion(const CommandLine &line, const std::string &help);

// A decimal count from 0 to `limit`: -1 with *value set, else 2 after "bad <what> 'text'".
int TakeCount(const std::string &text, uint64_t limit, const std::string &what, uint64_t *value);

#endif  // SPIBRIDGE_APP_COMMAND_LINE_H

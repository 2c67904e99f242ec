// How every program on the library stops when asked: Ctrl-C (SIGINT), a termination request
// (SIGTERM) and a closed output pipe (SIGPIPE) are noted, not obeyed, so the program ends its
// work at the next point where the bus is quiet, with chip select released, the channel closed
// and the driver released, and then exits with the status a shell shows for that signal.
#ifndef SPIBRIDGE_APP_SIGNALS_H
#define SPIBRIDGE_APP_SIGNALS_H

// The exit statuses of a stopped program, as a shell reports a program the signal ended.
constexpr int kExitInterrupted = 130;   // SIGINT
constexpr int kExitOutputClosed = 141;  // SIGPIPE
constexpr int kExitTerminated = 143;    // SIGTERM

// What a second SIGINT or SIGTERM does.
enum class SecondSignal {
    EndsAtOnce,  // the signal's default action: a stop that hangs can still be cut short
    Counted,     // noted like the first (StopRequests), for a program with stops of two depths
};

// Installs the handlers. A SIGINT or SIGTERM ignored from the start (a program started in the
// background, or under nohup) stays ignored. A closed pipe makes the write that met it fail
// (EPIPE) instead of ending the process, and counts as a stop request.
void StopOnSignals(SecondSignal second);

// The first signal that asked the program to stop, or 0.
int StopSignal();

// How many SIGINT and SIGTERM have come (a closed pipe counts as one when it came first).
int StopRequests();

// Notes a stop as a closed output, for a write that failed with EPIPE where no signal tells it
// (Windows). Nothing when a stop is already noted.
void NoteOutputClosed();

// The exit status for StopSignal(): 130, 141 or 143; 0 when none came.
int StopExitStatus();

#endif  // SPIBRIDGE_APP_SIGNALS_H

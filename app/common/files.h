// The user's files as the programs on the library read and write them: an input is checked for
// what it is and how big it is before a byte of it is read, and an output replaces the file it
// names only once it is whole, so a full disk, a failed transfer or Ctrl-C leaves an existing
// file as it was.
#ifndef SPIBRIDGE_APP_FILES_H
#define SPIBRIDGE_APP_FILES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Whether `path` is "-", which the programs may take for standard input or output. Nothing
// below treats it specially: to them it is a file named "-".
bool IsStandardStream(const std::string &path);

// Reads the regular file `path` whole into `out`. Refused in one line, before anything is read:
// a folder, a FIFO, a device or a socket (opened without blocking and checked again once open,
// so nothing swapped in between gets read), and a file of more than `maxBytes` (from its size).
// Reads in pieces, asking `stop` before each: when it answers true the read ends and fails,
// and the caller, who owns what `stop` asks, tells that apart. On failure `out` is empty and
// `why` says "cannot read 'path': reason".
bool ReadInputFile(const std::string &path, uint64_t maxBytes, std::vector<uint8_t> *out,
                   std::string *why, const std::function<bool()> &stop = {});

// A file written beside `path` under a temporary name and put in its place by Commit(); until
// then `path` is untouched, and an output never committed (a failed write, an early return,
// an exception) is removed. A `path` that is a symbolic link is written through: the file it
// names is replaced and the link stays. A link to nothing, and a `path` that is anything but a
// regular file or nothing (a folder, a device), are refused. Every `why` reads
// "cannot write 'path': reason".
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile() { Abandon(); }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks `path` and its folder and creates the temporary file, before the caller spends a
    // whole transfer on data that cannot be kept. A new file gets the usual mode (0666 less the
    // umask); a replaced one keeps its permission bits. One that the user may not write is
    // refused, as writing into it would be.
    bool Open(const std::string &path, std::string *why);

    // Appends `n` bytes. On failure (a full disk, the file size limit) the temporary file is
    // removed at once, and the output is no longer open.
    bool Write(const void *data, size_t n, std::string *why);

    // Puts the whole file in place of `path`: flushed to the disk, renamed over `path`, and on
    // POSIX the folder flushed too so the new name survives a power cut.
    bool Commit(std::string *why);

    // Removes the temporary file, leaving `path` as it was. Nothing when not open.
    void Abandon();

  private:
    std::string Reason(const std::string &what) const;

    std::string path_;       // as the user gave it, for messages
    std::string target_;     // what gets replaced: `path_` with links followed
    std::string folder_;     // the target's folder
    std::string temporary_;  // the temporary file, beside the target
    int fd_ = -1;
};

#endif  // SPIBRIDGE_APP_FILES_H

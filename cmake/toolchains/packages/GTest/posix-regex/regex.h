// The POSIX regular expression calls GoogleTest makes, over the C++ library's POSIX extended
// grammar. Windows has no <regex.h>, and without one GoogleTest falls back to a reduced syntax
// of its own (no brackets, groups or alternatives), so matchers written for the POSIX syntax
// would fail there although the program under test is right.
#ifndef SPIBRIDGE_POSIX_REGEX_SHIM_H
#define SPIBRIDGE_POSIX_REGEX_SHIM_H

#include <cstddef>
#include <exception>
#include <regex>

enum { REG_EXTENDED = 1, REG_NOMATCH = 1, REG_BADPAT = 2 };

typedef long regoff_t;
struct regmatch_t {
    regoff_t rm_so;
    regoff_t rm_eo;
};
struct regex_t {
    std::regex *compiled;
};

inline int regcomp(regex_t *re, const char *pattern, int /*flags*/) {
    re->compiled = nullptr;
    try {
        re->compiled = new std::regex(pattern, std::regex::extended);
    } catch (const std::exception &) {
        return REG_BADPAT;
    }
    return 0;
}

inline int regexec(const regex_t *re, const char *text, std::size_t count, regmatch_t *matches,
                   int /*flags*/) {
    if (re->compiled == nullptr) {
        return REG_BADPAT;
    }
    std::cmatch found;
    if (!std::regex_search(text, found, *re->compiled)) {
        return REG_NOMATCH;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const bool matched = i < found.size() && found[i].matched;
        matches[i].rm_so = matched ? static_cast<regoff_t>(found.position(i)) : -1;
        matches[i].rm_eo =
            matched ? static_cast<regoff_t>(found.position(i) + found.length(i)) : -1;
    }
    return 0;
}

inline void regfree(regex_t *re) {
    delete re->compiled;
    re->compiled = nullptr;
}

#endif  // SPIBRIDGE_POSIX_REGEX_SHIM_H

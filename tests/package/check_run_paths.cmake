# The run paths of the programs on the library. An empty entry, such as a run path ending in a
# colon, is searched by the loader as the working folder, where a planted libc.so.6 would be
# loaded into the program: every entry must be a folder the build or the install named.
# Run as a script: cmake -DPROGRAMS=<file>|<file>... -P check_run_paths.cmake, each entry an
# absolute path; included, check_run_paths(<entry pattern> <file>...) checks against a pattern.
function(check_run_paths pattern)
    foreach(program IN LISTS ARGN)
        file(READ_ELF ${program} RUNPATH runpath RPATH rpath CAPTURE_ERROR error)
        if(error)
            message(FATAL_ERROR "${program}: ${error}")
        endif()
        set(path "${runpath}")
        if(NOT DEFINED runpath)
            set(path "${rpath}")
        endif()
        if(path STREQUAL "")
            message(FATAL_ERROR "${program} has no run path")
        endif()
        string(REPLACE ":" ";" entries "${path}")
        foreach(entry IN LISTS entries)
            if(NOT entry MATCHES "${pattern}")
                message(FATAL_ERROR "${program}: entry '${entry}' of the run path '${path}'")
            endif()
        endforeach()
    endforeach()
endfunction()

if(DEFINED PROGRAMS)
    string(REPLACE "|" ";" programs "${PROGRAMS}")
    check_run_paths("^/" ${programs})
endif()

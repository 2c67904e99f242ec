# Compares the dynamic symbols the library defines with the names of its export list.
file(READ ${EXPORTS} map)
string(REGEX MATCH "global:(.*)local:" globals "${map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_1}")
list(SORT expected)

execute_process(COMMAND nm -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${symbols}")
set(actual "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] ([^@ ]+).*" "\\1" name "${line}")
    # The linker's own version-node symbol is not an export of ours.
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
        list(APPEND actual ${name})
    endif()
endforeach()
list(SORT actual)

if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "exported symbols differ from the export list\n"
                        "expected: ${expected}\nactual:   ${actual}")
endif()
list(LENGTH actual count)
message(STATUS "${count} exports match the export list")

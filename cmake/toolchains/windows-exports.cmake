# Export tables of the Windows products, written as module definition files from the linker
# version scripts that give the other platforms' exports: libspibridge/exports.map for the
# library (and for the console, which carries the library and exports it too), and the
# simulated driver's own list for its sixteen entry points.
include_guard(GLOBAL)

# Writes CONTENT to FILE only when it changed, so an unchanged list relinks nothing.
function(_spibridge_write_if_changed file content)
    if(EXISTS ${file})
        file(READ ${file} old)
        if(old STREQUAL content)
            return()
        endif()
    endif()
    file(WRITE ${file} "${content}")
endfunction()

# The names in the global section of the linker version script MAP, in order.
function(_spibridge_exported_names map out)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
    file(STRINGS ${map} lines)
    set(names "")
    set(in_global FALSE)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*global:")
            set(in_global TRUE)
        elseif(line MATCHES "^[ \t]*local:")
            set(in_global FALSE)
        elseif(in_global AND line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*;")
            list(APPEND names ${CMAKE_MATCH_1})
        endif()
    endforeach()
    if(NOT names)
        message(FATAL_ERROR "${map} exports nothing")
    endif()
    set(${out} ${names} PARENT_SCOPE)
endfunction()

function(_spibridge_use_definition target def)
    target_link_options(${target} PRIVATE ${def})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
endfunction()

# Gives TARGET (the library or the console) the library's export list.
function(spibridge_windows_exports target)
    # The library's only standard-call export, with the byte count of its arguments: 32-bit
    # Windows knows it by its decorated name.
    set(stdcall_exports "Infra_TestFunction@8")
    set(def ${PROJECT_BINARY_DIR}/windows/spibridge.def)
    _spibridge_exported_names(${PROJECT_SOURCE_DIR}/libspibridge/exports.map names)
    set(content "EXPORTS\n")
    foreach(name IN LISTS names)
        set(entry ${name})
        foreach(stdcall IN LISTS stdcall_exports)
            if(stdcall MATCHES "^${name}@[0-9]+$" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
                # Linked as the compiler's symbol, shown under the decorated name with its
                # leading underscore; the import library keeps the compiler's name for callers.
                set(entry "${stdcall} == _${stdcall}")
            endif()
        endforeach()
        string(APPEND content "    ${entry}\n")
    endforeach()
    _spibridge_write_if_changed(${def} "${content}")
    _spibridge_use_definition(${target} ${def})
endfunction()

# Gives TARGET (the simulated driver) the entry points of the version script MAP under their
# plain names, as a driver shows them on every Windows architecture although they are
# standard-call.
function(usbbridge_windows_exports target map)
    set(def ${PROJECT_BINARY_DIR}/windows/usbbridge.def)
    _spibridge_exported_names(${map} names)
    set(content "EXPORTS\n")
    foreach(name IN LISTS names)
        string(APPEND content "    ${name}\n")
    endforeach()
    _spibridge_write_if_changed(${def} "${content}")
    _spibridge_use_definition(${target} ${def})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        # Each plain name stands for its decorated standard-call symbol.
        target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
    endif()
endfunction()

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

# DEF gives TARGET's export table, made from the version script MAP, which the target keeps as
# its SPIBRIDGE_EXPORT_LIST for the tests of its table.
function(_spibridge_use_definition target def map)
    set_property(TARGET ${target} PROPERTY SPIBRIDGE_EXPORT_LIST ${map})
    target_link_options(${target} PRIVATE ${def})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
endfunction()

# Gives TARGET (the library or the console) the library's export list; the library also gets
# its import library.
function(spibridge_windows_exports target)
    # The library's only standard-call export, with the byte count of its arguments: 32-bit
    # Windows knows it by its decorated name.
    set(stdcall_exports "Infra_TestFunction@8")
    set(map ${PROJECT_SOURCE_DIR}/libspibridge/exports.map)
    _spibridge_exported_names(${map} names)
    set(link_content "EXPORTS\n")
    set(import_content "EXPORTS\n")
    set(decorated FALSE)
    foreach(name IN LISTS names)
        set(link_entry ${name})
        set(import_entry ${name})
        foreach(stdcall IN LISTS stdcall_exports)
            if(stdcall MATCHES "^${name}@[0-9]+$" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
                # The linker orders the export table by each entry's first name, which the
                # loader searches by binary search: that name must be the one the table shows,
                # the compiler's symbol with one more leading underscore. The entry points at
                # the compiler's symbol.
                set(link_entry "_${stdcall} = ${stdcall}")
                # Callers ask for the compiler's symbol; the import library has it fetch the
                # name the table shows.
                set(import_entry "${stdcall} == _${stdcall}")
                set(decorated TRUE)
            endif()
        endforeach()
        string(APPEND link_content "    ${link_entry}\n")
        string(APPEND import_content "    ${import_entry}\n")
    endforeach()
    set(def ${PROJECT_BINARY_DIR}/windows/spibridge.def)
    _spibridge_write_if_changed(${def} "${link_content}")
    _spibridge_use_definition(${target} ${def} ${map})

    get_target_property(type ${target} TYPE)
    if(decorated AND type STREQUAL "SHARED_LIBRARY")
        # The linker's own import library would offer the table's name to callers, who never
        # ask for it: the import library is made from the callers' side of the list instead,
        # over the one the linker wrote.
        set(import_def ${PROJECT_BINARY_DIR}/windows/spibridge-import.def)
        _spibridge_write_if_changed(${import_def} "${import_content}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${import_def})
        # Run beside it, so that its symbols carry the file's name and not the build's path.
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_DLLTOOL} -m i386 -d ${import_def} -D $<TARGET_FILE_NAME:${target}>
                    -l $<TARGET_LINKER_FILE_NAME:${target}>
            WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
            VERBATIM)
    endif()
endfunction()

# Writes FILE, one SPIBRIDGE_EXPORT(name) line for each name the library exports, for a C program
# that must name them all (scripts/windows/consumer.c, linked through the import library).
function(spibridge_export_list_header file)
    _spibridge_exported_names(${PROJECT_SOURCE_DIR}/libspibridge/exports.map names)
    set(content "/* Made by the build from libspibridge/exports.map. */\n")
    foreach(name IN LISTS names)
        string(APPEND content "SPIBRIDGE_EXPORT(${name})\n")
    endforeach()
    _spibridge_write_if_changed(${file} "${content}")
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
    _spibridge_use_definition(${target} ${def} ${map})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        # Each plain name stands for its decorated standard-call symbol.
        target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
    endif()
endfunction()

# Gives TARGET (the flash engine's library) the export list libspiflash/exports.map; its calls
# are all plain C ones, under their own names on every architecture.
function(spiflash_windows_exports target)
    set(map ${PROJECT_SOURCE_DIR}/libspiflash/exports.map)
    set(def ${PROJECT_BINARY_DIR}/windows/spiflash.def)
    _spibridge_exported_names(${map} names)
    set(content "EXPORTS\n")
    foreach(name IN LISTS names)
        string(APPEND content "    ${name}\n")
    endforeach()
    _spibridge_write_if_changed(${def} "${content}")
    _spibridge_use_definition(${target} ${def} ${map})
endfunction()

# Run at install time: writes spibridge.pc (and spiflash.pc) for the prefix the tree is installed to (the one
# `cmake --install --prefix` names, or the configured one) and installs it. The paths are plain
# absolute ones: pkg-config leaves out the system directories (/usr/include, the system library
# directory) only when it sees them so. Set by the install rule: SPIBRIDGE_PC_TEMPLATE (a list),
# SPIBRIDGE_PC_WORK_DIR, SPIBRIDGE_PC_LIBDIR_REL, SPIBRIDGE_PC_INCLUDEDIR_REL, PROJECT_DESCRIPTION,
# PROJECT_VERSION.
get_filename_component(SPIBRIDGE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# Relative install directories hang under the prefix, written through ${prefix}; absolute ones
# stay as they are.
function(spibridge_pc_dir out relative)
    if(IS_ABSOLUTE "${relative}")
        set(${out} "${relative}" PARENT_SCOPE)
    elseif(SPIBRIDGE_PC_PREFIX STREQUAL "/")
        set(${out} "/${relative}" PARENT_SCOPE)
    else()
        set(${out} "\${prefix}/${relative}" PARENT_SCOPE)
    endif()
endfunction()
spibridge_pc_dir(SPIBRIDGE_PC_LIBDIR "${SPIBRIDGE_PC_LIBDIR_REL}")
spibridge_pc_dir(SPIBRIDGE_PC_INCLUDEDIR "${SPIBRIDGE_PC_INCLUDEDIR_REL}")

if(IS_ABSOLUTE "${SPIBRIDGE_PC_LIBDIR_REL}")
    set(pc_destination "${SPIBRIDGE_PC_LIBDIR_REL}/pkgconfig")
else()
    set(pc_destination "${CMAKE_INSTALL_PREFIX}/${SPIBRIDGE_PC_LIBDIR_REL}/pkgconfig")
endif()
# One file per template (spibridge.pc.in, spiflash.pc.in), named after it.
foreach(template IN LISTS SPIBRIDGE_PC_TEMPLATE)
    get_filename_component(name "${template}" NAME)
    string(REGEX REPLACE "[.]in$" "" name "${name}")
    configure_file("${template}" "${SPIBRIDGE_PC_WORK_DIR}/${name}" @ONLY)
    file(INSTALL DESTINATION "${pc_destination}" TYPE FILE FILES "${SPIBRIDGE_PC_WORK_DIR}/${name}")
endforeach()

# nlohmann-json for a cross build. The headers live in the build machine's /usr/include, which
# must not reach the cross compiler's include path (its C library headers would shadow the
# target's), so only the nlohmann folder is linked into the build tree and offered from there.
if(NOT TARGET nlohmann_json::nlohmann_json)
    find_path(SPIBRIDGE_NLOHMANN_JSON_ROOT nlohmann/json.hpp
              PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT SPIBRIDGE_NLOHMANN_JSON_ROOT)
        set(nlohmann_json_FOUND FALSE)
        set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found in /usr/include")
        return()
    endif()
    set(_nlohmann_json_include ${CMAKE_BINARY_DIR}/cross-include/nlohmann_json)
    file(MAKE_DIRECTORY ${_nlohmann_json_include})
    if(NOT EXISTS ${_nlohmann_json_include}/nlohmann)
        file(CREATE_LINK ${SPIBRIDGE_NLOHMANN_JSON_ROOT}/nlohmann
             ${_nlohmann_json_include}/nlohmann SYMBOLIC)
    endif()
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES ${_nlohmann_json_include})
    unset(_nlohmann_json_include)
endif()
set(nlohmann_json_FOUND TRUE)

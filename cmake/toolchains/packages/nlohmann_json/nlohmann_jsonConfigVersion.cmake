# The header-only package has one version for every compiler: the build machine's.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)

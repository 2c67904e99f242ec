# The sources' version is not checked: whatever Debian ships is accepted.
set(PACKAGE_VERSION "1")
set(PACKAGE_VERSION_COMPATIBLE TRUE)

# The Debian package (make package): CPack's DEB generator over the installation above.
# It is built from a tree configured for /usr (make package does that), since the
# program and the systemd unit carry the paths they are installed under.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME x10halvorine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brastovel)
set(CPACK_PACKAGE_CONTACT "${X10_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switch X10 home-automation devices from phones and TCP clients")
set(CPACK_PACKAGE_DESCRIPTION
    "X10 Halvorine lets a phone, or any TCP client on the home network, switch X10
home-automation devices through a CM11A/CM12A power-line interface or a CM17A
Firecracker on a serial port, or a CM15A/CM19A on USB. It serves a small
line-oriented text protocol on TCP port 6003, keeps 60 named device slots and
logs every event. It runs with a window and a tray icon on a desktop, or
headless as a systemd user service. The package includes a command-line remote
for scripts and a udev rule that gives the plugdev group the USB interfaces.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${X10_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the libraries the programs and the plugins link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_X10_BUILD_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
include(CPack)

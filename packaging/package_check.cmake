# Read by cpack: a package from a tree configured for another prefix would carry
# wrong paths (the plugins' directory, the unit's ExecStart).
if(NOT CPACK_X10_BUILD_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one: ${CPACK_X10_BUILD_PREFIX}); make package does that.")
endif()

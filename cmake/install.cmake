# Where `cmake --install` puts things, and the run paths that make the
# installed tree work where it lands.
#
# Components:
#   library   libnamespaces.so, include/libnamespaces.h, the pkg-config file
#             and the CMake package (libnamespaces::namespaces)
#   standins  what only a device has, for a host: liblog.so, libcutils.so and
#             libzvutil.so beside the library, the stand-in services and
#             zv-sandbox
#   tools     zv-spaces
# `cmake --install BUILD --prefix P` installs all three;
# `--component NAME` one of them.
include(GNUInstallDirs)

set(ZV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libnamespaces)

# From the programs' folder to the libraries', whatever the layout.
file(RELATIVE_PATH ZV_BINDIR_TO_LIBDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# zv_install(TARGET COMPONENT [install(TARGETS) arguments...])
# Installs one target of the project. The installed run path starts with the
# folder of the project's own libraries (the library and the stand-ins lie
# side by side, as on the device), then names the folders of outside
# libraries that are not on the loader's path (Debian keeps Android's
# libcrypto in its own folder, where its liblog and libcutils lie too: they
# must never stand in for the stand-ins, hence the order).
function(zv_install target component)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(origin "$ORIGIN/${ZV_BINDIR_TO_LIBDIR}")
  else()
    set(origin "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${origin}" INSTALL_RPATH_USE_LINK_PATH TRUE)
  install(TARGETS ${target} ${ARGN}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component})
endfunction()

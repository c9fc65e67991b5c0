# The package files of the library component: a pkg-config file and a CMake
# package, both relocatable (they find the tree from where they lie), so
# that `cmake --install BUILD --prefix P` may choose P after configuring.
include(CMakePackageConfigHelpers)

# libnamespaces.pc: prefix is the folder that holds CMAKE_INSTALL_LIBDIR.
file(RELATIVE_PATH ZV_PCFILEDIR_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZV_PCFILEDIR_TO_PREFIX "${ZV_PCFILEDIR_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libnamespaces.pc.in
  ${PROJECT_BINARY_DIR}/package/libnamespaces.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/libnamespaces.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# find_package(libnamespaces): the imported target libnamespaces::namespaces;
# with the stand-ins installed, libnamespaces::log, ::cutils and ::zvutil,
# the platform libraries it links (CMake links a program through them with
# -rpath-link only).
install(EXPORT libnamespacesTargets NAMESPACE libnamespaces::
  DESTINATION ${ZV_PACKAGE_DIR} COMPONENT library)
install(EXPORT libnamespacesStandins NAMESPACE libnamespaces::
  DESTINATION ${ZV_PACKAGE_DIR} COMPONENT standins)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libnamespacesConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/libnamespacesConfig.cmake
  INSTALL_DESTINATION ${ZV_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/libnamespacesConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/libnamespacesConfig.cmake
  ${PROJECT_BINARY_DIR}/package/libnamespacesConfigVersion.cmake
  DESTINATION ${ZV_PACKAGE_DIR} COMPONENT library)

# Installs the headers, the library (libquor.a, or libquor.so with its soname
# links when BUILD_SHARED_LIBS is on), a CMake package exporting quor::quor and a
# pkg-config file that resolves its paths from wherever it lies.
include(CMakePackageConfigHelpers)

if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  install(CODE "message(FATAL_ERROR \"quor: a sanitizer build is not installed; use the default preset\")")
endif()

file(GLOB QUOR_HEADERS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/quor/*.h")
install(FILES ${QUOR_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quor")
file(GLOB QUOR_ARCH_HEADERS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/quor/arch/*.h")
# The elementary functions' span kernels serve quor/elementary_spans.cpp alone.
list(FILTER QUOR_ARCH_HEADERS EXCLUDE REGEX "/elementary_[^/]*\\.h$")
install(FILES ${QUOR_ARCH_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quor/arch")
install(TARGETS quor EXPORT quorTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")

set(quor_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quor")
install(EXPORT quorTargets NAMESPACE quor:: DESTINATION "${quor_cmake_dir}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/quorConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/quorConfig.cmake" INSTALL_DESTINATION "${quor_cmake_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quorConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/quorConfig.cmake" "${PROJECT_BINARY_DIR}/quorConfigVersion.cmake"
  DESTINATION "${quor_cmake_dir}")

# quor.pc finds the prefix from its own directory, so a moved install tree works.
file(RELATIVE_PATH QUOR_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
# A portable build's programs must choose the portable kernels too.
set(QUOR_PC_DEFINES "")
if(QUOR_PORTABLE)
  set(QUOR_PC_DEFINES " -DQUOR_PORTABLE")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/quor.pc.in" "${PROJECT_BINARY_DIR}/quor.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quor.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Versioning, install rules and packaging. Included at the end of the top
# CMakeLists.txt, once the library and tool targets exist.
#
# The version lives once, in project(); the library reports it through
# sable_version() and carries its major number in the SONAME.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

configure_file(${CMAKE_CURRENT_LIST_DIR}/sable_version.h.in ${PROJECT_BINARY_DIR}/generated/sable_version.h @ONLY)
target_include_directories(sable_objs PRIVATE ${PROJECT_BINARY_DIR}/generated)

# libbrindle-sable-vits.so.MAJOR.MINOR.PATCH, the SONAME .so.MAJOR and the
# unversioned development name as symlinks. The build tree keeps the
# unversioned name too, so hosts, tests and benchmarks there load it as before.
set_target_properties(sable PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(sable_static PROPERTIES OUTPUT_NAME brindle-sable-vits)
set(SABLE_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}brindle-sable-vits${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
set(SABLE_SHARED_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}brindle-sable-vits${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})

# The fuzz build's objects carry sanitizers and coverage: nothing to install.
if(SABLE_FUZZ)
  return()
endif()

# `make install` copies what is built; it does not build first, so a packaged
# build tree is never rebuilt by `cpack`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS sable
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS sable_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/sable.h ${PROJECT_SOURCE_DIR}/include/sable.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The tools find the library next to them (prefix/bin -> prefix/libdir)
# under any prefix; libtorch and the other dependencies sit in the loader's
# standard paths on Debian, so no other run path is needed.
file(RELATIVE_PATH SABLE_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
foreach(tool sable-say sable-archive sable-serve)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${SABLE_BIN_TO_LIB}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

# pkg-config: the prefix is found from the .pc file's own place, so the
# installed tree can be moved. Linking the static library needs everything
# the library's objects call: libtorch, oneDNN, OpenMP, the C++ runtime,
# espeak-ng and ICU. They are listed as libraries, not as Requires.private
# packages: pkg-config resolves those even for shared linking, and their .pc
# files come with the -dev packages, which a machine with only the runtime
# packages (the DEB's dependencies) lacks.
file(RELATIVE_PATH SABLE_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" SABLE_PC_TO_PREFIX "${SABLE_PC_TO_PREFIX}")
set(SABLE_PC_LIBS_PRIVATE
  "-ltorch -ltorch_cpu -lc10 -ldnnl -lespeak-ng -licui18n -licuuc -licudata -lgomp -lstdc++ -lm -lpthread")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sable.pc.in ${PROJECT_BINARY_DIR}/sable.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sable.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# CMake package: find_package(sable CONFIG) -> sable::sable.
set(SABLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sable)
file(RELATIVE_PATH SABLE_CMAKE_TO_PREFIX /prefix/${SABLE_CMAKE_DIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sableConfig.cmake.in ${PROJECT_BINARY_DIR}/sableConfig.cmake @ONLY)
# The SONAME changes with the major version, so only that must match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sableConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sableConfig.cmake ${PROJECT_BINARY_DIR}/sableConfigVersion.cmake
  DESTINATION ${SABLE_CMAKE_DIR} COMPONENT development)

# Debian package (cpack -G DEB in the build directory). dpkg-shlibdeps
# derives the dependencies from the libraries the packaged library and tools
# link (libtorch, espeak-ng, oneDNN, OpenMP, and whatever a tool adds);
# listed here are what nothing links: espeak-ng's voice data, and the OpenMP
# build of OpenBLAS that libtorch's products run fastest on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sable)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "English text to 48 kHz speech on the CPU (libbrindle-sable-vits)")
set(CPACK_PACKAGE_CONTACT "sable developers <sable@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools link the package's own library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng-data, libopenblas0-openmp")
# Linking the static library (the link names of its dependencies) and
# compiling with sable.hpp (libtorch's headers) take the -dev packages.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libtorch-dev, libdnnl-dev, libespeak-ng-dev, libicu-dev")
include(CPack)

# Read by cpack: the Debian package's Depends come from dpkg-shlibdeps, and
# without it no package is written, rather than one that depends on nothing.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
	return()
endif()
find_program(CLEWMARK_FILE file)
find_program(CLEWMARK_SHLIBDEPS dpkg-shlibdeps)
set(lacking)
if(NOT CLEWMARK_FILE)
	list(APPEND lacking "file (Debian's package file)")
endif()
if(NOT CLEWMARK_SHLIBDEPS)
	list(APPEND lacking "dpkg-shlibdeps (Debian's package dpkg-dev)")
endif()
if(lacking)
	list(JOIN lacking " and " lacking)
	message(FATAL_ERROR "The package's dependencies need ${lacking}: no package written")
endif()
if(NOT CPACK_CLEWMARK_CROSS_LIBRARIES)
	return()
endif()
# A cross-built package depends on the libraries of its own architecture,
# which dpkg-shlibdeps finds in the cross toolchain's folder. Their shlibs
# name the package with its architecture (libc6:arm64); in a package of that
# architecture the plain name means the same.
set(work ${CPACK_CLEWMARK_BINARY_DIR}/shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "")
execute_process(
	COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
		${CLEWMARK_SHLIBDEPS} -O -l${CPACK_CLEWMARK_CROSS_LIBRARIES} -e ${CPACK_CLEWMARK_PROGRAM}
	WORKING_DIRECTORY ${work}
	OUTPUT_VARIABLE found
	RESULT_VARIABLE failed)
if(failed OR NOT found MATCHES "^shlibs:Depends=")
	message(FATAL_ERROR "dpkg-shlibdeps found no dependencies for ${CPACK_CLEWMARK_PROGRAM}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" found "${found}")
string(STRIP "${found}" CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)

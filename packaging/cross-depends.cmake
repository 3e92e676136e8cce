# Read by cpack: a cross-built package depends on the libraries of its own
# architecture, which dpkg-shlibdeps finds in the cross toolchain's folder.
# Their shlibs name the package with its architecture (libc6:arm64); in a
# package of that architecture the plain name means the same.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_CLEWMARK_CROSS_LIBRARIES)
	return()
endif()
set(work ${CPACK_CLEWMARK_BINARY_DIR}/shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "")
execute_process(
	COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
		dpkg-shlibdeps -O -l${CPACK_CLEWMARK_CROSS_LIBRARIES} -e ${CPACK_CLEWMARK_PROGRAM}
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

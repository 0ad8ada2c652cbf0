# Heimdal's GSS-API as an imported target. Its headers go on the include
# path as system headers, searched after every folder of ours, so that the
# other headers of /usr/include/heimdal (its own base64.h among them) never
# stand in for the project's. Expects PkgConfig to be found.
pkg_check_modules(HEIMDAL_GSS REQUIRED heimdal-gssapi)
find_library(HEIMDAL_GSS_LIBRARY NAMES gssapi HINTS ${HEIMDAL_GSS_LIBRARY_DIRS} NO_DEFAULT_PATH REQUIRED)
if(NOT TARGET heimdal::gssapi)
  add_library(heimdal::gssapi UNKNOWN IMPORTED)
  set_target_properties(heimdal::gssapi PROPERTIES
    IMPORTED_LOCATION ${HEIMDAL_GSS_LIBRARY}
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${HEIMDAL_GSS_INCLUDE_DIRS}"
    INTERFACE_INCLUDE_DIRECTORIES "${HEIMDAL_GSS_INCLUDE_DIRS}")
endif()

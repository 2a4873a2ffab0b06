# Where an install puts Lumora, and the program's version.
#
# Lumora is installed as a Debian package into /usr, and the program compares its own folder
# with the configured bin folder to know that it is the installed program
# (desktop/config/install_prefix.h). So /usr is the default prefix; a hand install elsewhere
# names its prefix at configure time (-DCMAKE_INSTALL_PREFIX=...).
# A build folder configured before this rule existed holds CMake's own default, /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR (NOT DEFINED LUMORA_PREFIX_SETTLED AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
set(LUMORA_PREFIX_SETTLED ON CACHE INTERNAL "The install prefix's default has been applied")
include(GNUInstallDirs)

# One source of the version: the page's package.json.
file(READ ${CMAKE_SOURCE_DIR}/desktop/frontend/package.json LUMORA_PACKAGE_JSON)
string(JSON LUMORA_VERSION GET "${LUMORA_PACKAGE_JSON}" version)
if(NOT LUMORA_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "desktop/frontend/package.json: version \"${LUMORA_VERSION}\" is not dotted numbers")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/frontend/package.json)

# The application id that names the desktop file, the icon, the AppStream id and the window's class.
set(LUMORA_APP_ID app.lumora.Lumora)

configure_file(${CMAKE_SOURCE_DIR}/desktop/base/build_config.h.in ${CMAKE_BINARY_DIR}/generated/base/build_config.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)

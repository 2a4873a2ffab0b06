# Lumora as an installed Linux desktop program: the install rules, the desktop entry, the icon
# (SVG plus PNG sizes rendered at build time), the AppStream metadata, the Debian package and
# its test. The version and the application id come from cmake/install_layout.cmake.
#
# Installed: bin/lumora (the page and the window module are inside it), the desktop entry, the
# icons, the metainfo file and the package's copyright and changelog. The gateway simulator and
# the tests are development tools and are not installed.
set(LUMORA_HOMEPAGE https://lumora.app)
set(LUMORA_MAINTAINER "Lumora <support@lumora.app>")
# The release date (metainfo, changelog) is the configure day, or SOURCE_DATE_EPOCH's.
string(TIMESTAMP LUMORA_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP LUMORA_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP LUMORA_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
set(PACKAGING_SRC ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(LUMORA_ICON_SVG ${PACKAGING_SRC}/${LUMORA_APP_ID}.svg)

# The window carries the same SVG for when the icon theme has none (a run from the build folder).
target_compile_definitions(lumora_window_blob PRIVATE LUMORA_ICON_SVG="${LUMORA_ICON_SVG}")
set_property(SOURCE desktop/platform/webkit/module_blob.cpp APPEND PROPERTY OBJECT_DEPENDS ${LUMORA_ICON_SVG})

configure_file(${PACKAGING_SRC}/${LUMORA_APP_ID}.desktop.in ${PACKAGING_OUT}/${LUMORA_APP_ID}.desktop @ONLY)
configure_file(${PACKAGING_SRC}/${LUMORA_APP_ID}.metainfo.xml.in ${PACKAGING_OUT}/${LUMORA_APP_ID}.metainfo.xml @ONLY)
configure_file(${PACKAGING_SRC}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
configure_file(${PACKAGING_SRC}/copyright.in ${PACKAGING_OUT}/copyright @ONLY)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)  # Debian librsvg2-bin
find_program(GZIP gzip REQUIRED)
set(LUMORA_ICON_SIZES 48 128 256)
set(PACKAGING_FILES ${PACKAGING_OUT}/changelog.gz)
foreach(size ${LUMORA_ICON_SIZES})
  set(png ${PACKAGING_OUT}/icons/${size}x${size}/${LUMORA_APP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGING_OUT}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${LUMORA_ICON_SVG}
    DEPENDS ${LUMORA_ICON_SVG}
    COMMENT "Rendering the ${size} px icon")
  list(APPEND PACKAGING_FILES ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/changelog.gz
  COMMAND ${GZIP} -9nkf ${PACKAGING_OUT}/changelog
  DEPENDS ${PACKAGING_OUT}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(lumora_packaging_files ALL DEPENDS ${PACKAGING_FILES})

if(TARGET lumora)
  install(TARGETS lumora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PACKAGING_OUT}/${LUMORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LUMORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PACKAGING_OUT}/${LUMORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PACKAGING_OUT}/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: lumora_<version>_<arch>.deb (./lumora.sh package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumora)
set(CPACK_PACKAGE_VERSION ${LUMORA_VERSION})
set(CPACK_PACKAGE_VENDOR Lumora)
set(CPACK_PACKAGE_CONTACT ${LUMORA_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch image and video workbench")
# CPack puts the summary above this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Lumora makes images and short videos in batches through a remote generation
 service: write a prompt, pick a model, ratio, resolution and duration, add
 reference images and ask for up to a hundred results at once. Results are
 saved into dated folders and kept in a library to browse, hide, delete,
 export and copy. The interface is in Chinese (zh-CN).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMORA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LUMORA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no linked library names: the window module is loaded from inside the executable, so
# dpkg-shlibdeps never sees WebKitGTK; the web view plays H.264 MP4 through these GStreamer
# plug-ins. ffmpeg (films) and the CJK fonts are recommended. Opening links and folders goes
# through GIO, which the shared-library dependencies already bring.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0 (>= ${WEBKIT_webkit2gtk-4.1_VERSION}), gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, fonts-noto-cjk")
include(CPack)

# The package, its files and the installed program, checked with Debian's own tools.
if(TARGET lumora)
  add_test(NAME packaging
    COMMAND bash ${PACKAGING_SRC}/package_test.sh ${CMAKE_BINARY_DIR} ${LUMORA_VERSION} ${LUMORA_APP_ID})
  set_tests_properties(packaging PROPERTIES TIMEOUT 300)
endif()

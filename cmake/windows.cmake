# The Windows build (cmake/mingw-w64.cmake): the portable core with the Windows layers, and its
# unit tests, run under Wine here. Linux libraries have no MinGW build in Debian, so only units
# that need none of them are in; a unit joins the list once it builds for Windows (the per-system
# layers are the *_win.cpp files, every one of which is built).
add_compile_options(-Wall -Wextra)
# 64-bit off_t in the C runtime, as on Linux.
add_compile_definitions(_FILE_OFFSET_BITS=64)

set(WIN_PORTABLE_SOURCES
  bridge/bridge.cpp
  app/event_hub.cpp
  base/lifetime.cpp
  base/digest.cpp
  base/error.cpp
  base/jsonio.cpp
  base/paths.cpp
  base/utf16.cpp
  base/winpath.cpp
  config/secrets.cpp
  platform/winargs.cpp
)
set(WIN_CORE_SOURCES)
foreach(src ${WIN_PORTABLE_SOURCES})
  list(APPEND WIN_CORE_SOURCES ${CMAKE_SOURCE_DIR}/desktop/${src})
endforeach()
file(GLOB WIN_LAYERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/*/*_win.cpp)
list(APPEND WIN_CORE_SOURCES ${WIN_LAYERS})

# Debian's nlohmann-json is headers only: just its folder (the rest of /usr/include is Linux's).
set(WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${WIN_THIRD_PARTY})
file(CREATE_LINK /usr/include/nlohmann ${WIN_THIRD_PARTY}/nlohmann SYMBOLIC)

add_library(lumora_core STATIC ${WIN_CORE_SOURCES})
target_include_directories(lumora_core PUBLIC ${CMAKE_SOURCE_DIR}/desktop ${CMAKE_BINARY_DIR}/generated)
target_include_directories(lumora_core SYSTEM PUBLIC ${WIN_THIRD_PARTY})
target_link_libraries(lumora_core PUBLIC bcrypt crypt32 shell32 ole32)

# GoogleTest from Debian's sources, built for Windows.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Unit tests that run on both systems, and the Windows layers' own (*_win_test.cpp).
set(WIN_PORTABLE_TESTS
  app/bridge_test.cpp
  app/event_hub_test.cpp
  app/lifetime_test.cpp
  base/digest_test.cpp
  base/fileio_test.cpp
  base/jsonio_test.cpp
  base/utf16_test.cpp
  base/winpath_test.cpp
  library/array_halves_test.cpp
  platform/winargs_test.cpp
)
set(WIN_TEST_SOURCES)
foreach(src ${WIN_PORTABLE_TESTS})
  list(APPEND WIN_TEST_SOURCES ${CMAKE_SOURCE_DIR}/desktop/tests/${src})
endforeach()
file(GLOB WIN_LAYER_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/desktop/tests/*/*_win_test.cpp)
list(APPEND WIN_TEST_SOURCES ${WIN_LAYER_TESTS})
add_executable(lumora_tests ${WIN_TEST_SOURCES})
target_link_libraries(lumora_tests PRIVATE lumora_core gtest gmock gtest_main)
target_compile_definitions(lumora_tests PRIVATE LUMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

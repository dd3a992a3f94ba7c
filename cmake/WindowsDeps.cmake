# Windows build: the header-only libraries come from the Debian host's
# /usr/include through a folder holding only them (the host's C library
# headers must stay out of sight of the cross compiler); GoogleTest is built
# from Debian's source package. TLS, HTTPS, randomness and secret protection
# use the system's own libraries (Schannel, WinHTTP, BCrypt, DPAPI).
set(_hostinc ${CMAKE_BINARY_DIR}/hostinc)
file(MAKE_DIRECTORY ${_hostinc})
foreach(d boost nlohmann fmt spdlog)
  if(NOT EXISTS ${_hostinc}/${d})
    file(CREATE_LINK /usr/include/${d} ${_hostinc}/${d} SYMBOLIC)
  endif()
endforeach()

add_library(brivo_hostinc INTERFACE)
target_include_directories(brivo_hostinc SYSTEM INTERFACE ${_hostinc})

add_library(Boost::headers ALIAS brivo_hostinc)
add_library(nlohmann_json::nlohmann_json ALIAS brivo_hostinc)
add_library(brivo_fmt INTERFACE)
target_link_libraries(brivo_fmt INTERFACE brivo_hostinc)
target_compile_definitions(brivo_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS brivo_fmt)
add_library(brivo_spdlog INTERFACE)
target_link_libraries(brivo_spdlog INTERFACE brivo_fmt)
target_compile_definitions(brivo_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
add_library(spdlog::spdlog ALIAS brivo_spdlog)

# Windows 10 APIs; no min/max macros; lean windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# One brivo.exe with no DLL beside it: the C++ runtime and pthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# Big translation units (Asio, Beast) exceed the default section count.
add_compile_options(-Wa,-mbig-obj)

set(BRIVO_OS_LIBS ws2_32 mswsock secur32 crypt32 bcrypt winhttp shell32 ole32 user32 advapi32
    normaliz)

if(BRIVO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own CMake names its targets GTest::gtest and so on.
  foreach(t gtest gtest_main gmock)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()

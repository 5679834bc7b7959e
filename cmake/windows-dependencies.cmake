# The libraries of the Windows cross build (cmake/mingw-w64-x86_64.cmake): libcurl (Schannel),
# libzip, GoogleTest and (for the tests) OpenSSL built for Windows into VORIX_WINDOWS_DEPS by scripts/build-windows.sh,
# zlib from mingw-w64's package, and the header-only Boost and nlohmann/json of the Linux
# packages, seen through a folder of their own so the Linux system headers stay out of sight.
# Defines the same target names the Linux build finds, so the rest of the build is shared.
set(VORIX_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows builds of libcurl, libzip and GoogleTest")
if(NOT EXISTS "${VORIX_WINDOWS_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "VORIX_WINDOWS_DEPS must name the prefix scripts/build-windows.sh builds: ${VORIX_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_PREFIX_PATH ${VORIX_WINDOWS_DEPS})
# A new prefix (the libraries' versions or recipe changed) must not leave the libraries of the
# old one found in this build folder's cache.
if(NOT VORIX_WINDOWS_DEPS STREQUAL "${vorix_windows_deps_seen}")
  foreach(found CURL_DIR libzip_DIR GTest_DIR NGHTTP2_INCLUDE_DIR NGHTTP2_LIBRARY OPENSSL_INCLUDE_DIR
          OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY LIB_EAY SSL_EAY)
    unset(${found} CACHE)
  endforeach()
  set(vorix_windows_deps_seen ${VORIX_WINDOWS_DEPS} CACHE INTERNAL "")
endif()

set(vorix_header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${vorix_header_only})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${vorix_header_only}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${vorix_header_only}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${vorix_header_only}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${vorix_header_only})

# The static zlib, never its import library.
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBZIP PROPERTIES INTERFACE_LINK_LIBRARIES "libzip::zip;ZLIB::ZLIB")
find_package(GTest CONFIG REQUIRED)
# OpenSSL only for the tests' TLS origin (tests/support); the program itself uses Schannel and CNG.
set(OPENSSL_ROOT_DIR ${VORIX_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

# What the program calls directly: CNG for hashes and random bytes, Winsock, the registry.
set(VORIX_SYSTEM_LIBRARIES bcrypt ws2_32 mswsock crypt32 advapi32 shell32)

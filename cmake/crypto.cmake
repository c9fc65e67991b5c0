# The crypto library everything links, through one target: zv_crypto.
#
#   ZV_CRYPTO=boringssl (default): the device's own libcrypto, as Debian ships
#     Android's build of it (android-libboringssl-dev): headers under
#     /usr/include/android, the library under /usr/lib/<multiarch>/android.
#   ZV_CRYPTO=openssl: the system's OpenSSL libcrypto.
#
# Only interfaces both share without deprecation are used
# (PKCS5_PBKDF2_HMAC, the EVP_ digests, OPENSSL_cleanse), so either builds
# with warnings as errors. A cross build finds the library of its target
# through CMAKE_LIBRARY_ARCHITECTURE.
set(ZV_CRYPTO "boringssl" CACHE STRING "Crypto library: boringssl (the device's) or openssl")
set_property(CACHE ZV_CRYPTO PROPERTY STRINGS boringssl openssl)

add_library(zv_crypto INTERFACE)
if(ZV_CRYPTO STREQUAL "boringssl")
  find_path(ZV_BORINGSSL_INCLUDE_DIR openssl/base.h
            PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
  # libcrypto.so comes with the -dev package of the build's own
  # architecture; the runtime package alone gives libcrypto.so.0.
  find_library(ZV_BORINGSSL_LIBRARY NAMES crypto libcrypto.so.0
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
               NO_DEFAULT_PATH REQUIRED)
  target_include_directories(zv_crypto SYSTEM BEFORE INTERFACE ${ZV_BORINGSSL_INCLUDE_DIR})
  target_link_libraries(zv_crypto INTERFACE ${ZV_BORINGSSL_LIBRARY})
  target_compile_definitions(zv_crypto INTERFACE ZV_CRYPTO_BORINGSSL=1)
  message(STATUS "Crypto library: BoringSSL ${ZV_BORINGSSL_LIBRARY}")
elseif(ZV_CRYPTO STREQUAL "openssl")
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(zv_crypto INTERFACE OpenSSL::Crypto)
  target_compile_definitions(zv_crypto INTERFACE ZV_CRYPTO_OPENSSL=1)
  message(STATUS "Crypto library: OpenSSL ${OPENSSL_CRYPTO_LIBRARY}")
else()
  message(FATAL_ERROR "ZV_CRYPTO must be boringssl or openssl, not '${ZV_CRYPTO}'")
endif()

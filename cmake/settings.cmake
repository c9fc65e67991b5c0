# The settings shared by the library and the stand-in services: the target
# zv_settings, config/settings.h with what this configuration replaces.
#
# Each value of config/settings.h has a cache variable of its name (without
# _INIT); empty keeps the documented default. ZV_PRODUCT_SETTINGS_DIR names
# instead the folder of a product's zv_product_settings.h, the header the
# device build's product defaults name, so that both builds read one file.
set(ZV_NAMESPACE_SERVICE_KEY "" CACHE STRING
  "12-character scrambling key of the namespace service (default in config/settings.h)")
set(ZV_INIT_SERVICE_KEY "" CACHE STRING
  "12-character scrambling key of the create and init services (default in config/settings.h)")
set(ZV_DEFAULT_AUTH_DATA "" CACHE STRING
  "31 lowercase hex characters of default authentication data (default in config/settings.h)")
set(ZV_PAYLOAD_LENGTH_OFFSETS "" CACHE STRING
  "5 comma-separated 32-bit numbers added to each slot's payload length in the payload files (default in config/settings.h)")
set(ZV_PAYLOAD_MASK "" CACHE STRING
  "1024 hex digits: the 512 bytes subtracted from the payload bytes in the payload files (default in config/settings.h)")
set(ZV_FEKEK_SIGNATURE_CONSTANT "" CACHE STRING
  "64 hex digits: the 32-byte constant of the removable storage's file-content key signature (default in config/settings.h)")
set(ZV_FNEK_SIGNATURE_CONSTANT "" CACHE STRING
  "64 hex digits: the 32-byte constant of the removable storage's file-name key signature (default in config/settings.h)")
set(ZV_PRODUCT_SETTINGS_DIR "" CACHE PATH
  "Folder of a product's zv_product_settings.h, instead of the value variables")

set(ZV_TEXT_SETTINGS ZV_NAMESPACE_SERVICE_KEY ZV_INIT_SERVICE_KEY ZV_DEFAULT_AUTH_DATA)
set(ZV_TABLE_SETTINGS ZV_PAYLOAD_LENGTH_OFFSETS ZV_PAYLOAD_MASK ZV_FEKEK_SIGNATURE_CONSTANT
  ZV_FNEK_SIGNATURE_CONSTANT)

# zv_hex_table(VARIABLE BYTES): the braced initializer of the hex digits in
# VARIABLE, into VARIABLE_INIT.
function(zv_hex_table variable bytes)
  set(text "${${variable}}")
  math(EXPR digits "2 * ${bytes}")
  string(LENGTH "${text}" length)
  if(NOT text MATCHES "^[0-9a-fA-F]*$" OR NOT length EQUAL digits)
    message(FATAL_ERROR "${variable} must be ${digits} hex digits (${bytes} bytes), not ${length} characters")
  endif()
  string(REGEX REPLACE "(..)" "0x\\1," text "${text}")
  string(REGEX REPLACE ",$" "" text "${text}")
  set(${variable}_INIT "{${text}}" PARENT_SCOPE)
endfunction()

add_library(zv_settings INTERFACE)
target_include_directories(zv_settings INTERFACE ${PROJECT_SOURCE_DIR}/config)

if(NOT ZV_PRODUCT_SETTINGS_DIR STREQUAL "")
  foreach(setting ${ZV_TEXT_SETTINGS} ${ZV_TABLE_SETTINGS})
    if(NOT "${${setting}}" STREQUAL "")
      message(FATAL_ERROR "${setting} and ZV_PRODUCT_SETTINGS_DIR are both set: give each value in one place")
    endif()
  endforeach()
  if(NOT EXISTS ${ZV_PRODUCT_SETTINGS_DIR}/zv_product_settings.h)
    message(FATAL_ERROR "ZV_PRODUCT_SETTINGS_DIR: no zv_product_settings.h in ${ZV_PRODUCT_SETTINGS_DIR}")
  endif()
  target_compile_definitions(zv_settings INTERFACE ZV_PRODUCT_SETTINGS)
  target_include_directories(zv_settings INTERFACE ${ZV_PRODUCT_SETTINGS_DIR})
  message(STATUS "Product settings: ${ZV_PRODUCT_SETTINGS_DIR}/zv_product_settings.h")
endif()

# The texts as C string literals: a backslash or a quote is escaped.
foreach(setting ${ZV_TEXT_SETTINGS})
  if(NOT "${${setting}}" STREQUAL "")
    string(REPLACE "\\" "\\\\" literal "${${setting}}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    target_compile_definitions(zv_settings INTERFACE "${setting}=\"${literal}\"")
  endif()
endforeach()
if(NOT ZV_PAYLOAD_LENGTH_OFFSETS STREQUAL "")
  string(REPLACE "," ";" offsets "${ZV_PAYLOAD_LENGTH_OFFSETS}")
  list(LENGTH offsets count)
  if(NOT count EQUAL 5)
    message(FATAL_ERROR "ZV_PAYLOAD_LENGTH_OFFSETS must be 5 comma-separated numbers, not ${count}")
  endif()
  set(values "")
  foreach(offset ${offsets})
    string(STRIP "${offset}" offset)
    if(NOT offset MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
      message(FATAL_ERROR "ZV_PAYLOAD_LENGTH_OFFSETS: '${offset}' is no decimal or 0x number")
    endif()
    list(APPEND values "${offset}u")
  endforeach()
  string(JOIN "," values ${values})
  target_compile_definitions(zv_settings INTERFACE "ZV_PAYLOAD_LENGTH_OFFSETS_INIT={${values}}")
endif()
foreach(table ZV_PAYLOAD_MASK:512 ZV_FEKEK_SIGNATURE_CONSTANT:32 ZV_FNEK_SIGNATURE_CONSTANT:32)
  string(REPLACE ":" ";" table "${table}")
  list(GET table 0 setting)
  list(GET table 1 bytes)
  if(NOT "${${setting}}" STREQUAL "")
    zv_hex_table(${setting} ${bytes})
    target_compile_definitions(zv_settings INTERFACE "${setting}_INIT=${${setting}_INIT}")
  endif()
endforeach()

# The waits under the shared locks, in milliseconds.
set(ZV_REPLY_BOUND_MS "" CACHE STRING
  "Bound of every send and of every reply awaited under a shared lock, in ms (default in config/settings.h)")
set(ZV_LOCK_WAIT_BOUND_MS "" CACHE STRING
  "How long a locker waits behind a live holder of a shared lock, in ms (default in config/settings.h)")
foreach(setting ZV_REPLY_BOUND_MS ZV_LOCK_WAIT_BOUND_MS)
  if(NOT "${${setting}}" STREQUAL "")
    if(NOT "${${setting}}" MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${setting} must be a number of milliseconds, not '${${setting}}'")
    endif()
    target_compile_definitions(zv_settings INTERFACE "${setting}=${${setting}}")
  endif()
endforeach()

# The shared locks as on a C library without robust mutexes (the device's):
# the library's own lock words in the region instead of the mutexes.
option(ZV_DEVICE_LOCKS "Take the shared locks through the region's lock words, as on the device" OFF)
if(ZV_DEVICE_LOCKS)
  target_compile_definitions(zv_settings INTERFACE ZV_DEVICE_LOCKS=1)
endif()

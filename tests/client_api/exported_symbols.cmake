# Fails when libplovan_client.so exports anything but the public API and the
# type information of the data-model types that cross it (no engine,
# messaging, logging or third-party symbol), or lacks a public entry point.
#   cmake -DLIBRARY=... -DNM=... -P exported_symbols.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
  RESULT_VARIABLE result OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed: ${error}")
endif()
string(REPLACE ";" "\\;" symbols "${symbols}")
string(REPLACE "\n" ";" symbols "${symbols}")

set(allowed_prefixes
  "plovan::"
  "typeinfo for plovan::" "typeinfo name for plovan::" "vtable for plovan::"
  "typeinfo for quarn::data_wrappers::" "typeinfo name for quarn::data_wrappers::"
  "vtable for quarn::data_wrappers::"
  "typeinfo for interfaces::" "typeinfo name for interfaces::" "vtable for interfaces::"
  "typeinfo for common::ValueFormatter" "typeinfo name for common::ValueFormatter"
  "vtable for common::ValueFormatter")
set(foreign "")
set(names "")
foreach(line IN LISTS symbols)
  # "<address> <type> <name>"
  if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(APPEND names "${name}\n")
  set(known FALSE)
  foreach(allowed IN LISTS allowed_prefixes)
    string(FIND "${name}" "${allowed}" position)
    if(position EQUAL 0)
      set(known TRUE)
      break()
    endif()
  endforeach()
  if(NOT known)
    string(APPEND foreign "  ${name}\n")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "exported beyond the public API:\n${foreign}")
endif()

foreach(required
    "plovan::PlovanClient::connect()"
    "plovan::PlovanClient::get_software_version()"
    "plovan::Read::Read()"
    "plovan::server_query::get_barcode_kits("
    "plovan::to_string[abi:cxx11](plovan::Result)")
  string(FIND "${names}" "${required}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "not exported: ${required}")
  endif()
endforeach()

# A feature's command table (commands.json beside its code) compiled in, with the C++
# names of its commands, events and settings keys generated from it:
#   quorel_command_table(TARGET quorel_model NAME model)
# gives the target `std::string_view quorel::commandtables::model()` and the header
# "quorel/names/model.hpp" with constants such as quorel::names::kGetObject,
# quorel::names::kObjectsChanged (for "quorel:objectsChanged") and, for the "settings"
# section, quorel::names::kSettingSyncTier (for "quorel:syncTier").

function(_quorel_identifier out prefix name)
  string(REGEX REPLACE "^quorel:" "" id "${name}")
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" id "${id}")
  # camelCase the parts split at "_": a_b -> aB
  string(REPLACE "_" ";" parts "${id}")
  set(id "")
  foreach(p IN LISTS parts)
    if(p STREQUAL "")
      continue()
    endif()
    string(SUBSTRING "${p}" 0 1 first)
    string(SUBSTRING "${p}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND id "${first}${rest}")
  endforeach()
  set(${out} "${prefix}${id}" PARENT_SCOPE)
endfunction()

function(_quorel_names_of out text section prefix)
  set(lines "")
  string(JSON has ERROR_VARIABLE missing GET "${text}" ${section})
  if(missing)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(JSON n LENGTH "${text}" ${section})
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${text}" ${section} ${i})
      _quorel_identifier(id "${prefix}" "${name}")
      string(APPEND lines "inline constexpr const char* ${id} = \"${name}\";\n")
    endforeach()
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(quorel_command_table)
  cmake_parse_arguments(T "" "TARGET;NAME;FILE" "" ${ARGN})
  if(NOT T_FILE)
    set(T_FILE ${CMAKE_CURRENT_SOURCE_DIR}/commands.json)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${T_FILE})
  file(READ ${T_FILE} text)
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_command_table.cpp)
  file(CONFIGURE OUTPUT ${cpp} CONTENT "// Generated from ${T_FILE}; do not edit.
#include <string_view>
namespace quorel::commandtables {
std::string_view ${T_NAME}() {
  return R\"QUOREL_TABLE(@text@)QUOREL_TABLE\";
}
}  // namespace quorel::commandtables
" @ONLY)
  _quorel_names_of(commands "${text}" commands "k")
  _quorel_names_of(events "${text}" hostEvents "k")
  _quorel_names_of(settings "${text}" settings "kSetting")
  file(CONFIGURE OUTPUT ${gen}/quorel/names/${T_NAME}.hpp CONTENT "// Generated from ${T_FILE}; do not edit.
#pragma once
#include <string_view>
namespace quorel::commandtables {
std::string_view ${T_NAME}();
}
namespace quorel::names {
// Commands
@commands@// Events
@events@// Settings keys
@settings@}  // namespace quorel::names
" @ONLY)
  target_sources(${T_TARGET} PRIVATE ${cpp})
  target_include_directories(${T_TARGET} PUBLIC ${gen})
endfunction()

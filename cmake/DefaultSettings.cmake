# topup_default_settings_source(OUT): the C++ source that holds host/config/defaults.toml (the
# defaults of the list and table settings) as a string, made at configure time; OUT names it.
function(topup_default_settings_source out)
  set(file ${PROJECT_SOURCE_DIR}/host/config/defaults.toml)
  file(READ ${file} TOPUP_DEFAULT_SETTINGS)
  string(FIND "${TOPUP_DEFAULT_SETTINGS}" ")toml\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "defaults.toml contains )toml\" and cannot be embedded as a raw string")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/default_settings.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/host/config/default_settings.cpp.in ${source} @ONLY)
  set(${out} ${source} PARENT_SCOPE)
endfunction()

# Writes the build's version and commit into OUT from IN, only when they changed, so that a build
# after a new commit relinks and any other build does not. Run as a script (cmake -P) at every
# build with SOURCE_DIR, VERSION, IN and OUT set; outside a git checkout the commit is "unknown".
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE TOPUP_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR TOPUP_COMMIT STREQUAL "")
  set(TOPUP_COMMIT unknown)
endif()
set(TOPUP_VERSION "${VERSION}")
configure_file("${IN}" "${OUT}" @ONLY)

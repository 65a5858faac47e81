# Writes topup-bot.service and the template topup-bot@.service from topup-bot.service.in into
# UNIT_DIR (under DESTDIR), their ExecStart naming BIN and their Documentation DOC_DIR. Included by
# the install scripts, which know at install time where the tree lands.
foreach(unit "topup-bot;topup;topup-bot" "topup-bot@;%i;topup-bot %i")
  list(GET unit 0 file)
  list(GET unit 1 TOPUP_UNIT_NAME)
  list(GET unit 2 TOPUP_UNIT_TITLE)
  set(TOPUP_BIN "${BIN}")
  set(TOPUP_DOC_DIR "${DOC_DIR}")
  set(path "$ENV{DESTDIR}${UNIT_DIR}/${file}.service")
  message(STATUS "Installing: ${path}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/topup-bot.service.in" "${path}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
endforeach()

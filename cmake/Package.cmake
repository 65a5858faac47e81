# `make deb`: one Debian package of the bot's component and the package's own (deploy/), laid out
# under /usr. Its Depends are what dpkg-shlibdeps finds the binaries need (runtime libraries, no
# development package) and what the maintainer scripts run.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME topup-bot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "balance top-ups of a Telegram bot through YooKassa and YooMoney")
set(CPACK_PACKAGE_DESCRIPTION
  "The bot host topup-bot with its plug-in modules: YooKassa payments confirmed
through the YooKassa API, and YooMoney transfers confirmed by their signed
notifications, each credited exactly once. Accounts live in SQLite or
PostgreSQL, dialogues in SQLite, PostgreSQL or Redis; several hosts may share
them. Runs as the systemd unit topup-bot.service (or topup-bot@NAME.service,
one per settings file) under the topup-bot system user.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "topup-bot maintainers <maintainers@topup-bot.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst runs systemd-sysusers and systemd-tmpfiles, as debhelper's snippets do.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles")
set(CPACK_STRIP_FILES ON)
set(debian ${PROJECT_SOURCE_DIR}/deploy/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${debian}/postinst ${debian}/prerm ${debian}/postrm ${debian}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The bot's files and the package's own, in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL bot deb)
# Installing and packaging take the build as it is (`make install` and `make deb` build first):
# otherwise cpack's preinstall step rebuilds what is out of date, such as the build's commit after
# a new commit, and a test that packages the build would relink the library other tests run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

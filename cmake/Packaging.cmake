# Installation (`cmake --install`) and the Debian package (`cpack`): the
# programs, the tray's desktop and autostart entries, its icon, and a
# systemd user unit for running the collector without the tray.
include(GNUInstallDirs)

install(TARGETS collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The collector starts its engine program from beside its own executable.
install(TARGETS ostrel-engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ostrel-tray)
  install(TARGETS ostrel-tray RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES dist/dev.ostrel.rag.tray.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES collector/cmd/ostrel-tray/icons/dev.ostrel.rag.tray.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # The tray starts with the desktop session. Sessions read autostart
  # entries from /etc/xdg/autostart whatever the prefix.
  install(FILES dist/dev.ostrel.rag.tray-autostart.desktop
          DESTINATION /etc/xdg/autostart
          RENAME dev.ostrel.rag.tray.desktop)
endif()
install(FILES dist/ostrel-collector.service DESTINATION lib/systemd/user)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-rag)
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel RAG <support@ostrel.dev>")
string(REGEX REPLACE "^v" "" OSTREL_PACKAGE_VERSION "${OSTREL_VERSION}")
set(CPACK_PACKAGE_VERSION ${OSTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps a knowledge base in step with folders on this computer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrel.dev")
# The libraries the programs link, as the system's own tool finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The engine's OCR models for the default languages (data, which the
# library scan cannot see); others (chi-sim, jpn, the vertical ones) are
# suggested.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr-chi-tra, tesseract-ocr-eng, tesseract-ocr-osd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tesseract-ocr-chi-sim, tesseract-ocr-chi-tra-vert, tesseract-ocr-jpn, tesseract-ocr-jpn-vert")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

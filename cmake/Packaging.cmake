# Installation (`cmake --install`) and the Debian package (`cpack`): the
# programs with their manual pages, the tray's desktop entry and icon, a
# systemd user unit for running the collector without the tray, and the
# package's copyright and changelog. Everything lands under the prefix:
# starting the tray at login is each user's choice, made in the tray.
include(GNUInstallDirs)

# The package's own documentation directory, named after the package.
set(OSTREL_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/ostrel-rag)

# Manual pages and the changelog are installed compressed, as Debian wants
# them (gzip -n: no name or time stamp, so the bytes do not change per build).
find_program(OSTREL_GZIP gzip)
set(OSTREL_COMPRESSED_DOCS "")
function(ostrel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${OSTREL_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  set(OSTREL_COMPRESSED_DOCS ${OSTREL_COMPRESSED_DOCS} ${output} PARENT_SCOPE)
endfunction()

install(TARGETS collector RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(OSTREL_MAN_PAGES collector)
# The collector starts its engine program from beside its own executable.
install(TARGETS ostrel-engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The engine loads its OCR module from beside itself, or, installed
# system-wide, from lib/ostrel-rag (a private library, out of the linker's
# search path).
if(WIN32 OR APPLE)
  install(TARGETS ostrel-ocr LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS ostrel-ocr LIBRARY DESTINATION lib/ostrel-rag)
endif()
if(TARGET ostrel-tray)
  install(TARGETS ostrel-tray RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES dist/dev.ostrel.rag.tray.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES collector/cmd/ostrel-tray/icons/dev.ostrel.rag.tray.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  list(APPEND OSTREL_MAN_PAGES ostrel-tray)
endif()
install(FILES dist/ostrel-collector.service DESTINATION lib/systemd/user)
install(FILES README.md dist/copyright DESTINATION ${OSTREL_PACKAGE_DOCDIR})

if(OSTREL_GZIP AND NOT WIN32)
  set(OSTREL_DOCS_DIR ${CMAKE_BINARY_DIR}/docs-gz)
  file(MAKE_DIRECTORY ${OSTREL_DOCS_DIR})
  foreach(page ${OSTREL_MAN_PAGES})
    ostrel_gzip(${PROJECT_SOURCE_DIR}/dist/${page}.1 ${OSTREL_DOCS_DIR}/${page}.1.gz)
    install(FILES ${OSTREL_DOCS_DIR}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  ostrel_gzip(${PROJECT_SOURCE_DIR}/dist/changelog ${OSTREL_DOCS_DIR}/changelog.gz)
  install(FILES ${OSTREL_DOCS_DIR}/changelog.gz DESTINATION ${OSTREL_PACKAGE_DOCDIR})
  add_custom_target(ostrel_docs ALL DEPENDS ${OSTREL_COMPRESSED_DOCS})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel-rag)
set(CPACK_PACKAGE_VENDOR "Ostrel")
set(CPACK_PACKAGE_CONTACT "Ostrel RAG <support@ostrel.dev>")
string(REGEX REPLACE "^v" "" OSTREL_PACKAGE_VERSION "${OSTREL_VERSION}")
set(CPACK_PACKAGE_VERSION ${OSTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps a knowledge base in step with folders on this computer")
# The body only: CPack puts the summary above it and indents the lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ostrel RAG delivers the documents in the folders you choose to your Ostrel RAG
knowledge base and keeps it up to date: new and changed documents are
converted to text (Word, Excel, PowerPoint, PDF, OpenDocument, web pages,
e-books, mail and more) and sent, removed ones are taken down.

ostrel-tray sits in the system tray: it signs you in, lets you pick the
folders, and shows how syncing goes. collector is the command-line program
that does the work. It can also run on its own as a systemd user service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrel.dev")
# The libraries the programs link, as the system's own tool finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own words (OK, Cancel, the folder picker) in Traditional Chinese.
if(TARGET ostrel-tray)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
endif()
# The engine's OCR models for the default languages (data, which the
# library scan cannot see); others (chi-sim, jpn, the vertical ones) are
# suggested.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr-chi-tra, tesseract-ocr-eng, tesseract-ocr-osd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tesseract-ocr-chi-sim, tesseract-ocr-chi-tra-vert, tesseract-ocr-jpn, tesseract-ocr-jpn-vert")
# libcurl, libzip and libcrypto are opened when first needed, not linked, so
# the scan cannot see them either.
string(PREPEND CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libzip4, libssl3, ")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories the system owns keep the system's permissions.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

# Every outside library is found here, and only here. Each is a distribution
# package; nothing is downloaded at configure or build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(CURL REQUIRED)
if(NOT WIN32)  # Windows hashes with the system's CNG (BCrypt)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
find_package(nlohmann_json 3.10 REQUIRED)
find_package(simdjson REQUIRED)
find_package(EXPAT REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
# HTML pages and e-book parts: libxml2's forgiving HTML parser.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# The engine program's readers: OCR, pictures, HEIC/HEIF.
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
pkg_check_modules(LEPTONICA REQUIRED IMPORTED_TARGET lept)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)

set(OSTREL_HAVE_TRAY OFF)
if(BUILD_TRAY)
  find_package(Qt6 COMPONENTS Widgets Svg QUIET)
  if(Qt6_FOUND)
    set(OSTREL_HAVE_TRAY ON)
  else()
    message(WARNING "Qt 6 Widgets and Svg not found: the tray program is not built")
  endif()
endif()

# cpp-httplib serves the local stand-in and the fake servers of the tests only.
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
# Debian ships it as a shared library built with TLS and compression; its
# compile definitions must match the library's, so take them from pkg-config.
pkg_check_modules(CPPHTTPLIB IMPORTED_TARGET cpp-httplib)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()

message(STATUS "ostrel dependencies: curl ${CURL_VERSION_STRING}, openssl ${OPENSSL_VERSION}, "
               "simdjson ${simdjson_VERSION}, libzip ${LIBZIP_VERSION}, utf8proc ${UTF8PROC_VERSION}, "
               "poppler-cpp ${POPPLER_CPP_VERSION}, libxml2 ${LIBXML2_VERSION}, tesseract ${TESSERACT_VERSION}, "
               "leptonica ${LEPTONICA_VERSION}, libheif ${LIBHEIF_VERSION}, httplib ${HTTPLIB_INCLUDE_DIR}")

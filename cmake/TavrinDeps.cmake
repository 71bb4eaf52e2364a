# Every outside library the code links, found once for all targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(date REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS filesystem url)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET GLOBAL libnghttp2)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libarchive)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
# The Time machine export writes its ZIP itself and compresses with zlib.
find_package(ZLIB REQUIRED)
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET GLOBAL libpulse-simple)
# The desktop's drawing, X and text recognition: the computer-use overlays, the global shortcut, OCR; the
# live desktop's windows, input, capture and clipboard, and its accessibility bus and launcher (GIO).
# The Time machine grabs the screen through shared memory (Xext) over the primary monitor (XRandR).
# Desktop notifications go to the session bus's notification service through libnotify.
foreach(module IN ITEMS X11:x11 CAIRO:cairo PANGOCAIRO:pangocairo RSVG:librsvg-2.0 TESSERACT:tesseract LEPTONICA:lept
                       GIO:gio-2.0 GIO_UNIX:gio-unix-2.0 XTST:xtst XCOMPOSITE:xcomposite XFIXES:xfixes XSS:xscrnsaver
                       X11_XCB:x11-xcb XKBCOMMON_X11:xkbcommon-x11 XEXT:xext XRANDR:xrandr LIBNOTIFY:libnotify)
  string(REPLACE ":" ";" pair ${module})
  list(GET pair 0 prefix)
  list(GET pair 1 package)
  if(NOT TARGET PkgConfig::${prefix})
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${package})
    # GLib's -pthread defines _REENTRANT, which the shared precompiled headers were built without; threads
    # come from Threads::Threads everywhere anyway.
    get_target_property(options PkgConfig::${prefix} INTERFACE_COMPILE_OPTIONS)
    if(options)
      list(REMOVE_ITEM options -pthread)
      set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_COMPILE_OPTIONS "${options}")
    endif()
  endif()
endforeach()
if(TAVRIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TAVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Process v2, Asio and Beast settings shared by every target. Asio and Beast compile their own functions
# once, in core (boost_sources.cpp), rather than inline in every unit that includes them.
add_library(tavrin_boost INTERFACE)
target_link_libraries(tavrin_boost INTERFACE Boost::headers Boost::filesystem Boost::url Threads::Threads)
target_compile_definitions(tavrin_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_PROCESS_V2_SEPARATE_COMPILATION=0)

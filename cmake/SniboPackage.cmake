# The Debian package: everything that `cmake --install` puts in place, as one
# package named snibo. dpkg-shlibdeps (from dpkg-dev) finds the shared libraries
# the programs need and lists their packages as dependencies. The package's
# copyright file and changelog come from data/debian (installed by data/).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME snibo)
set(CPACK_PACKAGE_VENDOR "Snibo developers")
set(CPACK_PACKAGE_CONTACT "Snibo developers <snibo@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "harvest quotations and shorten links for short posts")
set(CPACK_PACKAGE_INSTALL_DIRECTORY snibo)
# Programs go in stripped; folders and files with the modes Debian expects.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Snibo developers <snibo@users.noreply.github.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# snibo_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# snibo-quote-site serves Debian's fortune files unless it is given a corpus. Qt
# needs its Wayland plugin to open the window as a Wayland client; without it, a
# Wayland session shows the window through XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fortunes-min, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS fortunes)
# The long description; CPack indents it and marks the empty line as Debian wants.
set(CPACK_PACKAGE_DESCRIPTION "Snibo is a single-window tool for people who prepare short social-media
posts. It harvests quotations for a keyword from a quotation search site
into a results grid, shortens links through a URL-shortening service's
REST interface (one at a time or a whole keyword file), and saves the
quotation or short-link column to a text file.

The package also holds two stand-in services that run on this machine:
snibo-quote-site, a quotation search site over the fortune files, and
snibo-short-service, a URL-shortening service with accounts and keys.")

include(CPack)

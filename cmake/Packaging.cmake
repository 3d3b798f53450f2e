# Installation and the Debian package.
#
#   cmake --install <build>            the programs, their manual pages and
#                                      their bash and zsh completions
#                                      and libvorn (shared and static library,
#                                      header, pkg-config and CMake files)
#   cpack --config <build>/CPackConfig.cmake -G DEB
#                                      the same files as three packages:
#                                      vornmake_<version>_<arch>.deb (programs),
#                                      libvorn0_... (the shared library) and
#                                      libvorn-dev_... (the rest of libvorn)
#                                      and python3-vorn_... (the Python
#                                      package, when it is built)
#
# The manual pages and completion scripts are not kept in the tree: each is
# what the built program prints for --help-man, --completion-script-bash or
# --completion-script-zsh, so they always describe the program they ship with.
include(GNUInstallDirs)

# bash-completion loads share/bash-completion/completions/<program> on first
# use; Debian's zsh has share/zsh/vendor-completions in its fpath.
set(VORN_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
set(VORN_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")

find_program(VORN_GZIP gzip REQUIRED)

set(VORN_CAPTURE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/CaptureOutput.cmake")
# vorn_capture(PROGRAM FLAG OUTPUT [extra -D arguments]): OUTPUT is what the
# built PROGRAM prints for FLAG, remade whenever the program is rebuilt.
function(vorn_capture program flag output)
  get_filename_component(dir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${program}>" "-DARG=${flag}"
            "-DOUTPUT=${output}" ${ARGN} -P "${VORN_CAPTURE_SCRIPT}"
    DEPENDS ${program} "${VORN_CAPTURE_SCRIPT}"
    COMMENT "Writing ${program} ${flag} to ${output}"
    VERBATIM)
endfunction()

set(vorn_programs vornmake vornmend)
set(vorn_generated)
foreach(program IN LISTS vorn_programs)
  set(man "${PROJECT_BINARY_DIR}/generated/man/${program}.1.gz")
  set(bash "${PROJECT_BINARY_DIR}/generated/bash/${program}")
  set(zsh "${PROJECT_BINARY_DIR}/generated/zsh/_${program}")
  vorn_capture(${program} --help-man "${man}" "-DGZIP=${VORN_GZIP}")
  vorn_capture(${program} --completion-script-bash "${bash}")
  vorn_capture(${program} --completion-script-zsh "${zsh}" -DZSH_COMPDEF=ON)
  list(APPEND vorn_generated "${man}" "${bash}" "${zsh}")

  install(FILES "${man}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT vornmake)
  install(FILES "${bash}" DESTINATION "${VORN_BASH_COMPLETION_DIR}" COMPONENT vornmake)
  install(FILES "${zsh}" DESTINATION "${VORN_ZSH_COMPLETION_DIR}" COMPONENT vornmake)
endforeach()
add_custom_target(vorn_docs ALL DEPENDS ${vorn_generated})

install(TARGETS ${vorn_programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
        COMPONENT vornmake)

# The packages, split as Debian splits a library and its tools: vornmake
# (the programs, which hold the static library, so they need no libvorn0),
# libvorn0 (the shared library, named after its SONAME) and libvorn-dev
# (header, link name, static library, pkg-config and CMake files).
set(CPACK_PACKAGE_NAME vornmake)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vorn")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and apply binary patches")
# The paragraphs under the summaries, in lines that fit the control file.
string(CONCAT vorn_about
       "vornmake compares an old file with a new one and writes a patch that is\n"
       "usually a small fraction of the new file; vornmend rebuilds the new file\n"
       "from the old one and the patch, byte for byte. Both use the bsdiff\n"
       "algorithm, with the differences packed with bzip2, and suit software\n"
       "updates.")
set(CPACK_PACKAGE_DESCRIPTION "${vorn_about}")
# CPack puts the one summary above each package's paragraph.
set(CPACK_DEBIAN_VORNMAKE_DESCRIPTION "${vorn_about}")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "libvorn makes and applies the patches of vornmake and vornmend, byte for\n"
    "byte the same, between buffers, callbacks or files, with errors as\n"
    "return values. This package holds the shared library.")
string(REPLACE ";" "" CPACK_DEBIAN_RUNTIME_DESCRIPTION "${CPACK_DEBIAN_RUNTIME_DESCRIPTION}")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "libvorn makes and applies the patches of vornmake and vornmend, byte for\n"
    "byte the same, between buffers, callbacks or files. This package holds\n"
    "the C header, the static library, and the pkg-config and CMake files.")
string(REPLACE ";" "" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION}")
set(VORN_PACKAGE_MAINTAINER
    "vorn maintainers <maintainers@users.noreply.c-seed-a8de7ea8.example>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vornmake runtime development)
set(CPACK_DEBIAN_VORNMAKE_PACKAGE_NAME vornmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libvorn${VORN_SOVERSION}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorn-dev)
set(CPACK_DEBIAN_VORNMAKE_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# dpkg-shlibdeps (from dpkg-dev) works out Depends from the libraries the
# programs and the shared library link (libbz2, libdivsufsort3, libstdc++,
# libc); the shared library's package also gets a shlibs file and the
# ldconfig trigger.
set(CPACK_DEBIAN_VORNMAKE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# What a program that links libvorn needs: the shared library of the same
# version, and for a static link the libraries that libvorn.a uses (Debian
# ships libdivsufsort as a shared library only, so such a program still
# loads libdivsufsort.so.3).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libvorn${VORN_SOVERSION} (= ${PROJECT_VERSION}), libbz2-dev, libdivsufsort-dev")
# python3-vorn: the Python package, built by setup.py for the python3 it
# was built with (the extension module holds libvorn), so it needs that
# Python's minor version, as dh_python3 writes it; the libraries come from
# dpkg-shlibdeps.
if(VORN_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vorn)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  math(EXPR vorn_python_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${vorn_python_next})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "The package vorn makes and applies the patches of vornmake and vornmend,\n"
      "byte for byte the same, on bytes-like objects or files, with exceptions\n"
      "for errors and the GIL released while it works. It holds libvorn.")
  string(REPLACE ";" "" CPACK_DEBIAN_PYTHON_DESCRIPTION "${CPACK_DEBIAN_PYTHON_DESCRIPTION}")
  set(VORN_PYTHON_PACKAGE_DIR "/usr/${VORN_PYTHON_INSTALL_DIR}/vorn")
  foreach(script postinst prerm)
    configure_file("${CMAKE_CURRENT_LIST_DIR}/python3-vorn.${script}.in"
                   "${PROJECT_BINARY_DIR}/debian/python3-vorn/${script}" @ONLY)
  endforeach()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      "${PROJECT_BINARY_DIR}/debian/python3-vorn/postinst"
      "${PROJECT_BINARY_DIR}/debian/python3-vorn/prerm")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)

# Installs into a temporary prefix and checks the tree; as root, also builds,
# installs and removes the package (tests/install_check.sh says when not).
if(VORN_BUILD_TESTS)
  add_test(NAME install_check
           COMMAND bash "${PROJECT_SOURCE_DIR}/tests/install_check.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(install_check PROPERTIES LABELS install)
endif()

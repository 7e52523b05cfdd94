# What is installed, and the packages made of it: a tar.gz and a .deb.

include(GNUInstallDirs)
# Everything here is one component, filerate; a part with dependencies of
# its own installs into a component of its own, which becomes its own .deb.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME filerate)

install(TARGETS filerate-256 filerate-4096
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(FILERATE_COMPANION)
  install(TARGETS filerate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# filerate-mpi needs Open MPI at run time: a component of its own.
if(FILERATE_MPI)
  install(TARGETS filerate-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT mpi)
endif()

# One manual page for all three commands, compressed as Debian installs
# pages; each program's name is a link to it.  -n keeps the name and time
# out of the file, so that a rebuild gives the same bytes.
find_program(GZIP gzip REQUIRED)
set(man_gz ${PROJECT_BINARY_DIR}/filerate.1.gz)
add_custom_command(OUTPUT ${man_gz}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/filerate.1
          ${PROJECT_BINARY_DIR}/filerate.1
  COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/filerate.1
  DEPENDS ${PROJECT_SOURCE_DIR}/filerate.1 VERBATIM)
add_custom_target(manual ALL DEPENDS ${man_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(program filerate-256 filerate-4096 filerate-mpi)
  if(program STREQUAL "filerate-mpi" AND NOT FILERATE_MPI)
    continue()
  endif()
  file(CREATE_LINK filerate.1.gz ${PROJECT_BINARY_DIR}/${program}.1.gz SYMBOLIC)
  set(component filerate)
  if(program STREQUAL "filerate-mpi")
    set(component mpi)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()

# The licence in Debian's machine-readable form, and the changelog that a
# Debian package carries (changelog.gz: the version has no Debian revision),
# for each package.
function(filerate_package_docs package component)
  set(changelog ${PROJECT_BINARY_DIR}/packaging/${package}/changelog)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/changelog.in ${changelog}
                 @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${GZIP} -9nkf ${changelog}
    DEPENDS ${changelog} VERBATIM)
  add_custom_target(debian-changelog-${package} ALL DEPENDS ${changelog}.gz)
  install(FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/copyright ${changelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endfunction()
filerate_package_docs(filerate filerate)
if(FILERATE_MPI)
  filerate_package_docs(filerate-mpi mpi)
endif()

# The packages are filerate's own only when it is not part of another
# project, whose packages are that project's business.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME filerate)
set(CPACK_PACKAGE_VENDOR "the filerate developers")
set(CPACK_PACKAGE_CONTACT "filerate developers <filerate-dev@lists.filerate.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sequential write, read and copy throughput of a file system")
# The long description, in lines that fit Debian's 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "filerate-256 and filerate-4096 time sequential writes, reads and (with"
  "256-byte blocks) block copies through the ordinary file calls and print"
  "Kbytes per second. The filerate command runs them repeatedly, in"
  "parallel and on many hosts, and turns what they print into statistics,"
  "data and charts.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILERATE_PACKAGE_NAME filerate)
# Each package's long description is its component's.
set(CPACK_COMPONENT_FILERATE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
string(JOIN "\n" CPACK_COMPONENT_MPI_DESCRIPTION
  "filerate-mpi runs filerate run on every rank of an MPI job, started by"
  "mpirun or srun: each round starts on all ranks at once, and rank 0"
  "writes one result of all ranks, with how far their phases overlapped"
  "and the rate of the time they shared.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libraries' packages with their versions; without
# it the list is what the programs (the C library) and the command (the C++
# runtime, with its unwinder in libgcc) link.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(FILERATE_COMPANION)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()

# The MPI program runs the programs of the filerate package, and is
# started by mpirun; dpkg-shlibdeps adds the MPI and PMIx libraries.
set(CPACK_DEBIAN_MPI_PACKAGE_NAME filerate-mpi)
set(CPACK_DEBIAN_MPI_PACKAGE_DEPENDS
    "filerate (= ${PROJECT_VERSION}), openmpi-bin")
if(NOT DPKG_SHLIBDEPS)
  string(APPEND CPACK_DEBIAN_MPI_PACKAGE_DEPENDS
         ", libc6, libgcc-s1, libstdc++6, libopenmpi3, libpmix2")
endif()

# The source package: the tracked tree, without build trees (the presets'
# and this one), the repository, a user's own presets, the scratch files of
# a run that was killed, or an editor's leftovers.  CPack matches the
# patterns against absolute paths: the trees are anchored at the source.
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_re "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" binary_re "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES
    "^${source_re}/build/" "^${binary_re}/" "/\\.git/" "/\\.git$" "/\\.cache/"
    "^${source_re}/CMakeUserPresets\\.json$" "/dummy[01]-[0-9]+$"
    "~$" "\\.sw[op]$" "\\.orig$" "\\.rej$" "/#[^/]*#$")
# CPack writes the list into its configuration file as a string literal,
# where each backslash must be doubled again.
string(REPLACE "\\" "\\\\" CPACK_SOURCE_IGNORE_FILES "${CPACK_SOURCE_IGNORE_FILES}")

include(CPack)

# Installs the build into a fresh prefix of its own, as README's `cmake --install ... --prefix`
# does, and checks what a desktop reads there: the bus's service file names the program
# installed under that prefix (not the prefix the build was configured with), and every desktop
# entry validates and names a program that was installed.
#   cmake -DBUILD=<build dir> -DPREFIX=<new prefix> -DVALIDATE=<desktop-file-validate> -P InstallCheck.cmake
foreach(variable BUILD PREFIX VALIDATE)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

set(failures "")

set(service "${PREFIX}/share/dbus-1/services/org.zentrovia.OrbilaneFiles.service")
if(NOT EXISTS "${service}")
  string(APPEND failures "no ${service}\n")
else()
  file(STRINGS "${service}" execs REGEX "^Exec=")
  if(NOT execs STREQUAL "Exec=${PREFIX}/bin/orbilane-files --service")
    string(APPEND failures "the service file's Exec is \"${execs}\", not \"Exec=${PREFIX}/bin/orbilane-files --service\"\n")
  endif()
  file(STRINGS "${service}" names REGEX "^Name=")
  if(NOT names STREQUAL "Name=org.zentrovia.OrbilaneFiles")
    string(APPEND failures "the service file's Name is \"${names}\"\n")
  endif()
endif()

file(GLOB entries "${PREFIX}/share/applications/*.desktop")
list(LENGTH entries count)
if(NOT count EQUAL 3)
  string(APPEND failures "${count} desktop entries installed, not 3: ${entries}\n")
endif()
foreach(entry IN LISTS entries)
  execute_process(COMMAND "${VALIDATE}" "${entry}" RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT status EQUAL 0 OR said MATCHES "error|warning|hint")
    string(APPEND failures "desktop-file-validate ${entry}:\n${said}\n")
  endif()
  # The program it starts was installed beside it.
  file(STRINGS "${entry}" exec REGEX "^Exec=")
  string(REGEX REPLACE "^Exec=([^ ]+).*" "\\1" program "${exec}")
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    string(APPEND failures "${entry} starts \"${program}\", which is not in ${PREFIX}/bin\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE "${PREFIX}")

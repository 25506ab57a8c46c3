include_guard(GLOBAL)

option(SERVER_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(SERVER_SANITIZER "" CACHE STRING "Sanitizers to build with: empty, address,undefined or thread")
option(SERVER_FUZZ "Build the libFuzzer targets (clang) instead of the programs" OFF)
option(SERVER_ONLY "Build the server alone, without the other programs, the tests and the benchmarks" OFF)
option(SERVER_PORTABLE "Link every library in, glibc included, for the archive that runs on any x86-64 Linux" OFF)

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports impossible overlaps in inlined std::string appends and replaces at -O2 and
  # above, and takes asio's matching aligned allocation and release of coroutine frames for a
  # mismatch.
  add_compile_options(-Wno-restrict -Wno-mismatched-new-delete)
endif()
if(SERVER_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # GCC 12's <expected> is guarded by the C++20 concepts feature level, which clang reports one
  # step lower although it compiles the header correctly.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined)
endif()

if(SERVER_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SERVER_SANITIZER)
  add_compile_options(-fsanitize=${SERVER_SANITIZER} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SERVER_SANITIZER})
else()
  # The hardening a Debian package's programs are expected to have: checked string and memory
  # functions where the sizes are known (which needs optimisation), and relocations read-only once
  # resolved at start.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

if(SERVER_PORTABLE)
  # The portable archive's programs need nothing of the machine but its kernel: a build on Debian 12
  # linked against its glibc would need glibc 2.34 at least, which Ubuntu 20.04 and Debian 11 lack.
  # Statically linked, the programs resolve no user, group or host name (numeric addresses only),
  # and OpenSSL loads no module, so glibc's name services are never asked for.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static-pie)
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc data)
if(SERVER_PORTABLE)
  # Shared, ICU's common library loads its data itself; linked in, the data must be linked in too.
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
endif()
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # This asio looks for the coroutines TS in clang; clang 16 has the standard ones, which asio
  # otherwise uses already.
  target_compile_definitions(asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
if(SERVER_SANITIZER MATCHES "thread")
  # ThreadSanitizer does not model standalone fences, and GCC refuses them under -Werror. Asio's
  # handler fences only duplicate the ordering its scheduler's mutexes already give, which
  # ThreadSanitizer does see.
  target_compile_definitions(asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()
# The tests' and the benchmarks' libraries, unless the build has no tests (a package's build, with
# -DBUILD_TESTING=OFF). CTest's option is defined later, so an unset one means its default, on.
if(NOT SERVER_FUZZ AND NOT SERVER_ONLY AND (NOT DEFINED BUILD_TESTING OR BUILD_TESTING))
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

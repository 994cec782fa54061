# What the build finds on this machine, for the options in the top-level file.

# libgensio, for real serial ports.
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(GENSIO IMPORTED_TARGET GLOBAL libgensio)
endif()

# The compiler's own freestanding headers (stdint.h, stdarg.h): all the station's
# portable code may include, with no C or C++ library beside them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                  OUTPUT_VARIABLE resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(RS485_FREESTANDING_HEADERS ${resource_dir}/include)
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE RS485_FREESTANDING_HEADERS OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT EXISTS ${RS485_FREESTANDING_HEADERS}/stdint.h)
  message(FATAL_ERROR "the compiler's freestanding headers are not in '${RS485_FREESTANDING_HEADERS}'")
endif()

# -m16 code is 32-bit code with size prefixes, for a 386 or later in real mode. No
# library, no unwinding, no PIC; stack alignment kept to what 16-bit pushes give.
# Loops must not become calls to memset/memcpy beyond the two the runtime provides.
set(RS485_DOS_FLAGS
  -m16 -march=i386 -Os -std=c++20
  -fno-pic -fno-pie -ffreestanding -nostdinc -nostdinc++ -isystem ${RS485_FREESTANDING_HEADERS}
  -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics
  -mpreferred-stack-boundary=2 -fno-tree-loop-distribute-patterns
  -ffunction-sections -fdata-sections)

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
list(JOIN RS485_DOS_FLAGS " " CMAKE_REQUIRED_FLAGS)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)  # no 16-bit library to link with
check_cxx_source_compiles([[
#include <stdint.h>
uint8_t probe(uint16_t port) { uint8_t v; asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
]] RS485_CXX_ACCEPTS_M16)
cmake_pop_check_state()

/*
 * Hands out the C library's own string, which callers must not free.
 */
#include "common/program_name.h"

#include <errno.h>

namespace rs485 {

const char* program_name() { return program_invocation_short_name; }

}  // namespace rs485

// Compiled as part of the wire: a header of the POSIX host is above it, so this must
// not find it.
#include "host/pacer.h"

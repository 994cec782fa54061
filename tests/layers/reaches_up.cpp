// Compiled as part of the bus: a header of the POSIX host is above it, so this must
// not find it.
#include "host/pacer.h"

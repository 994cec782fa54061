// Compiled as part of the wire: the software 16550 and the common folder are below it.
#include "wire/protocol.h"
#include "common/clock.h"
#include "model/uart16550.h"

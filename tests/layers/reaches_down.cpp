// Compiled as part of the bus: the software 16550 and the common folder are below it.
#include "bus/protocol.h"
#include "common/clock.h"
#include "model/uart16550.h"

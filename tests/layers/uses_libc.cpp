// Compiled as the station's portable code: no C library may be there to find.
#include <stdio.h>
int say(void) { return printf("hello"); }

// The station program's globals, for the hosts that start it and the tests that
// look at it; the station itself owns them (station.cpp).
#ifndef RS485_STATION_STATION_H
#define RS485_STATION_STATION_H

#include <stdint.h>

extern int16_t ADDRESS;      // the station's address, from its station file
extern int16_t comport;      // the port number, as read
extern int32_t baudrate;     // the rate, as read
extern int16_t iComPort;     // the port number every driver call gets
extern int32_t lBaudRate;    // the rate the port is opened at
extern int16_t iChksum;      // the checksum switch: always 0
extern uint8_t cmd[80];      // the typed word, or the remote's reply
extern uint8_t result[80];   // the line received

// The station program's entry; each host wraps it with its own start-up.
int station_main();
// Reads the station file into ADDRESS, comport and baudrate, and reports it.
void load_addr();

#endif

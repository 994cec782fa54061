// Serial line driver: port selection, UART set-up, line transfer and line checksum.
// Polled only; every operation that reaches the UART takes the port number.
#ifndef RS485_UART_H
#define RS485_UART_H

#include <stdint.h>

#include "common/station_line.h"

// Result codes of the driver operations.
constexpr int16_t COM_OK = 0;        // done
constexpr int16_t COM_BAD_PORT = 1;  // port number not 1 to 4
constexpr int16_t COM_TIMEOUT = 2;   // poll limit exceeded; for OPEN_COM: rate not supported
constexpr int16_t COM_CHKSUM = 3;    // checksum pair does not match

// A received line keeps at most this many characters; its buffer needs one more.
constexpr int16_t COM_LINE_MAX = LINE_KEPT;

extern uint16_t iBase;  // I/O base of the port selected last
extern uint8_t cHI;     // checksum digits of the line prepared last for sending
extern uint8_t cLO;

int16_t OPEN_COM(int16_t iPort, int32_t lBaudRate);
int16_t CLOSE_COM(int16_t iPort);
int16_t IS_DATA(int16_t iPort);
int16_t SEND_CMD(int16_t iPort, const uint8_t* cCmd, int32_t lTimeout, int16_t iChksum);
int16_t RECEIVE_CMD(int16_t iPort, uint8_t* cCmd, int32_t lTimeout, int16_t iChksum);

void compute_chksum(const uint8_t* cBuf);
int16_t chk_chksum(const uint8_t* cBuf);
uint8_t hex_to_ascii(int16_t iHex);

#endif

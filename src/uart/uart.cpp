// Serial line driver for an 8250/16450/16550 on one of the PC's four COM ports.
// Everything is busy polling of the line status register; a wait gives up after a
// count of unsuccessful status reads, so its length in time depends on the machine.
#include "uart/uart.h"

#include "platform/platform.h"
#include "common/uart_regs.h"

uint16_t iBase;
uint8_t cHI;
uint8_t cLO;

namespace {

constexpr uint8_t CR = LINE_CR;

// Sets iBase for a valid port number; false when the number is refused.
bool select_port(int16_t iPort) {
  if (iPort < 1 || iPort > COM_PORT_COUNT) return false;
  iBase = COM_BASES[iPort - 1];
  return true;
}

// Polls LSR until `bit` is set. A first read that succeeds goes on whatever the
// limit; otherwise the (lTimeout + 1)-th unsuccessful read gives up.
bool wait_lsr(uint8_t bit, int32_t lTimeout) {
  int32_t t = 0;
  while ((port_in(iBase + UART_LSR) & bit) == 0) {
    t++;
    if (t > lTimeout) return false;
  }
  return true;
}

// Waits for THRE, then writes one byte to THR.
bool put_byte(uint8_t c, int32_t lTimeout) {
  if (!wait_lsr(UART_LSR_THRE, lTimeout)) return false;
  port_out(iBase + UART_THR, c);
  return true;
}

uint16_t line_length(const uint8_t* cBuf) {
  uint16_t len = 0;
  while (cBuf[len] != 0) len++;
  return len;
}

uint8_t sum_bytes(const uint8_t* cBuf, uint16_t count) {
  uint16_t sum = 0;
  for (uint16_t n = 0; n < count; n++) sum = (uint16_t)(sum + cBuf[n]);
  return (uint8_t)(sum & 0xFF);
}

}  // namespace

int16_t OPEN_COM(int16_t iPort, int32_t lBaudRate) {
  if (!select_port(iPort)) {
    con_printf("(iPort=%d)", iPort);
    con_read_key();
    return COM_BAD_PORT;
  }
  switch (lBaudRate) {
    case 1200: case 2400: case 4800: case 9600:
    case 19200: case 38400: case 57600: case 115200:
      break;
    default:
      return COM_TIMEOUT;  // rate refused; the UART keeps what it had
  }
  int32_t divisor = UART_MAX_RATE / lBaudRate;
  uint8_t ratelo = (uint8_t)(divisor & 0xFF);
  uint8_t ratehi = (uint8_t)((divisor >> 8) & 0xFF);

  port_out(iBase + UART_LCR, UART_LCR_DLAB);   // divisor latch open
  port_out(iBase + UART_DLL, ratelo);          // divisor, low byte
  port_out(iBase + UART_DLM, ratehi);          // divisor, high byte
  port_out(iBase + UART_LCR, UART_LCR_WLEN8);  // 8N1, latch closed, no break
  port_out(iBase + UART_IER, 0x00);            // no UART interrupts
  port_out(iBase + UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  // Read every register once: drops a stale received byte and clears pending
  // line status, interrupt identification and modem status conditions.
  for (uint8_t reg = 0; reg < UART_REG_COUNT; reg++) port_in(iBase + reg);
  port_out(iBase + UART_FCR, UART_FCR_ENABLE);  // FIFO on, receive trigger at 1 byte
  return COM_OK;
}

int16_t CLOSE_COM(int16_t iPort) {
  (void)iPort;  // the UART is programmed once and never released
  return COM_OK;
}

int16_t IS_DATA(int16_t iPort) {
  if (!select_port(iPort)) return 1;
  return (port_in(iBase + UART_LSR) & UART_LSR_DR) ? 1 : 0;
}

int16_t SEND_CMD(int16_t iPort, const uint8_t* cCmd, int32_t lTimeout, int16_t iChksum) {
  if (!select_port(iPort)) return COM_BAD_PORT;
  compute_chksum(cCmd);
  for (uint16_t n = 0; cCmd[n] != 0; n++) {
    if (!put_byte(cCmd[n], lTimeout)) return COM_TIMEOUT;
  }
  if (iChksum != 0) {
    if (!put_byte(cHI, lTimeout)) return COM_TIMEOUT;
    if (!put_byte(cLO, lTimeout)) return COM_TIMEOUT;
  }
  if (!put_byte(CR, lTimeout)) return COM_TIMEOUT;
  // Done once CR is in THR: the last byte or two are still shifting out.
  return COM_OK;
}

int16_t RECEIVE_CMD(int16_t iPort, uint8_t* cCmd, int32_t lTimeout, int16_t iChksum) {
  if (!select_port(iPort)) return COM_BAD_PORT;
  int16_t i = 0;
  for (;;) {
    // A time-out leaves what arrived over the buffer's old contents, unterminated.
    if (!wait_lsr(UART_LSR_DR, lTimeout)) return COM_TIMEOUT;
    uint8_t c = port_in(iBase + UART_RBR);
    if (c == CR) break;
    cCmd[i] = c;
    i++;
    if (i > COM_LINE_MAX - 1) {
      // Cut at 36 characters without reading on; the rest is left in the UART.
      cCmd[COM_LINE_MAX] = 0;
      con_printf("[%s]\a\a\a", (const char*)cCmd);
      break;
    }
  }
  cCmd[i] = 0;
  if (iChksum != 0) return chk_chksum(cCmd);
  return COM_OK;
}

uint8_t hex_to_ascii(int16_t iHex) {
  if (iHex < 10) return (uint8_t)(iHex + 0x30);
  return (uint8_t)(iHex + 0x37);
}

void compute_chksum(const uint8_t* cBuf) {
  uint8_t sum = sum_bytes(cBuf, line_length(cBuf));
  cHI = hex_to_ascii(sum >> 4);
  cLO = hex_to_ascii(sum & 0x0F);
}

int16_t chk_chksum(const uint8_t* cBuf) {
  uint16_t len = line_length(cBuf);
  if (len < 2) return COM_CHKSUM;  // no pair to compare
  uint8_t sum = sum_bytes(cBuf, (uint16_t)(len - 2));
  if (cBuf[len - 2] != hex_to_ascii(sum >> 4)) return COM_CHKSUM;
  if (cBuf[len - 1] != hex_to_ascii(sum & 0x0F)) return COM_CHKSUM;
  return COM_OK;
}

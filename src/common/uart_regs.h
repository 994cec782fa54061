// 8250/16450/16550 register set: offsets from the port's I/O base and their bits.
// Shared by the line driver, the software UART, the hosts and the DOS runtime, so
// all read one table. Freestanding: fixed-width integers only.
#ifndef RS485_COMMON_UART_REGS_H
#define RS485_COMMON_UART_REGS_H

#include <stdint.h>

// Offset  Read                       Write                      With LCR bit 7 (DLAB) set
//   0     receive buffer (RBR)       transmit holding (THR)     divisor latch low (DLL)
//   1     interrupt enable (IER)     interrupt enable (IER)     divisor latch high (DLM)
//   2     interrupt ident (IIR)      FIFO control (FCR)
//   3     line control (LCR)         line control (LCR)
//   4     modem control (MCR)        modem control (MCR)
//   5     line status (LSR)          (factory test)
//   6     modem status (MSR)         (ignored)
//   7     scratch (SCR)              scratch (SCR)
constexpr uint8_t UART_RBR = 0;  // receive buffer register
constexpr uint8_t UART_THR = 0;  // transmit holding register
constexpr uint8_t UART_DLL = 0;  // divisor latch, low byte
constexpr uint8_t UART_IER = 1;  // interrupt enable register
constexpr uint8_t UART_DLM = 1;  // divisor latch, high byte
constexpr uint8_t UART_IIR = 2;  // interrupt identification register
constexpr uint8_t UART_FCR = 2;  // FIFO control register
constexpr uint8_t UART_LCR = 3;  // line control register
constexpr uint8_t UART_MCR = 4;  // modem control register
constexpr uint8_t UART_LSR = 5;  // line status register
constexpr uint8_t UART_MSR = 6;  // modem status register
constexpr uint8_t UART_SCR = 7;  // scratch register
constexpr uint8_t UART_REG_COUNT = 8;

constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmit holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status

constexpr uint8_t UART_IIR_NO_INT = 0x01;  // no interrupt pending
constexpr uint8_t UART_IIR_ID = 0x0E;      // mask of the interrupt id
constexpr uint8_t UART_IIR_MSI = 0x00;     // modem status changed
constexpr uint8_t UART_IIR_THRI = 0x02;    // transmit holding register empty
constexpr uint8_t UART_IIR_RDI = 0x04;     // received data available
constexpr uint8_t UART_IIR_RLSI = 0x06;    // receiver line status
constexpr uint8_t UART_IIR_CTI = 0x0C;     // character time-out (FIFO mode)
constexpr uint8_t UART_IIR_FE = 0xC0;      // both bits set: FIFOs enabled

constexpr uint8_t UART_FCR_ENABLE = 0x01;      // FIFOs enabled
constexpr uint8_t UART_FCR_CLEAR_RCVR = 0x02;  // receive FIFO cleared
constexpr uint8_t UART_FCR_CLEAR_XMIT = 0x04;  // transmit FIFO cleared
constexpr uint8_t UART_FCR_TRIGGER = 0xC0;     // receive trigger level (1, 4, 8, 14 bytes)

constexpr uint8_t UART_LCR_WLEN = 0x03;   // word length: 5 + value data bits
constexpr uint8_t UART_LCR_WLEN8 = 0x03;  // 8 data bits
constexpr uint8_t UART_LCR_STOP = 0x04;   // 2 stop bits (1.5 with 5 data bits)
constexpr uint8_t UART_LCR_PARITY = 0x08; // parity bit present
constexpr uint8_t UART_LCR_EPAR = 0x10;   // even parity
constexpr uint8_t UART_LCR_SPAR = 0x20;   // stick parity
constexpr uint8_t UART_LCR_SBC = 0x40;    // set break
constexpr uint8_t UART_LCR_DLAB = 0x80;   // divisor latch access

constexpr uint8_t UART_MCR_DTR = 0x01;   // data terminal ready
constexpr uint8_t UART_MCR_RTS = 0x02;   // request to send
constexpr uint8_t UART_MCR_OUT1 = 0x04;  // user output 1
constexpr uint8_t UART_MCR_OUT2 = 0x08;  // user output 2 (gates the IRQ line on a PC)
constexpr uint8_t UART_MCR_LOOP = 0x10;  // local loopback

constexpr uint8_t UART_LSR_DR = 0x01;    // data ready
constexpr uint8_t UART_LSR_OE = 0x02;    // overrun error
constexpr uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr uint8_t UART_LSR_BI = 0x10;    // break interrupt
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmit holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  // transmitter empty
constexpr uint8_t UART_LSR_FIFOE = 0x80; // error somewhere in the receive FIFO

constexpr uint8_t UART_MSR_DCTS = 0x01;  // delta clear to send
constexpr uint8_t UART_MSR_DDSR = 0x02;  // delta data set ready
constexpr uint8_t UART_MSR_TERI = 0x04;  // trailing edge ring indicator
constexpr uint8_t UART_MSR_DDCD = 0x08;  // delta data carrier detect
constexpr uint8_t UART_MSR_CTS = 0x10;   // clear to send
constexpr uint8_t UART_MSR_DSR = 0x20;   // data set ready
constexpr uint8_t UART_MSR_RI = 0x40;    // ring indicator
constexpr uint8_t UART_MSR_DCD = 0x80;   // data carrier detect
constexpr uint8_t UART_MSR_DELTA = 0x0F; // the four change bits, cleared by a read

// The PC's UART runs from a 1.8432 MHz crystal; the divisor counts 16x clocks.
constexpr int32_t UART_CLOCK_HZ = 1843200;
constexpr int32_t UART_MAX_RATE = 115200;  // UART_CLOCK_HZ / 16, divisor 1

// The PC's COM ports: the I/O base of COM1 to COM4 (BIOS data area order).
constexpr uint8_t COM_PORT_COUNT = 4;
constexpr uint16_t COM_BASES[COM_PORT_COUNT] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
// What a port with nothing behind it reads: the undriven ISA data bus floats high.
constexpr uint8_t ISA_FLOATING = 0xFF;

#endif

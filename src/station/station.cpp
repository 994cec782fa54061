// rs485test station program: one program for every PC on the RS-485 bus.
// ADDR.DAT says who this station is; address 0 is the master, the rest are remotes.
#include <stdint.h>

#include "common/station_line.h"
#include "platform/platform.h"
#include "station/station.h"
#include "uart/uart.h"

int16_t ADDRESS;
int16_t comport;
int32_t baudrate;
int16_t iComPort;
int32_t lBaudRate;
int16_t iChksum;
uint8_t cmd[80];
uint8_t result[80];

namespace {

constexpr int32_t POLL_LIMIT = 60000;  // unsuccessful status reads tolerated per character

void print_receive(int16_t iRet) {
  switch (iRet) {
    case COM_OK: con_printf("Receive=%s", (const char*)result); break;
    case COM_BAD_PORT: con_printf("Receive=com value error (must 1/2/3/4)"); break;
    case COM_TIMEOUT: con_printf("Receive=Timeout"); break;
    case COM_CHKSUM: con_printf("Receive=chksum error"); break;
    default: break;
  }
}

}  // namespace

void load_addr() {
  if (stf_open("ADDR.DAT") != 0) {
    con_printf("\nCannot open ADDR.DAT: %s\n", stf_why());
    return;
  }
  stf_scanf("%d%d%ld", &ADDRESS, &comport, &baudrate);
  stf_close();
  con_printf("\nLOAD ADDR.DAT OK");
  con_printf("\naddress=%d         ", ADDRESS);
  con_printf(" comport=%d         ", comport);
  con_printf(" baudrate=%ld       ", baudrate);
}

int16_t is_master() {
  int16_t iSend = COM_OK;
  for (;;) {
    con_printf("\nCommand=");
    // End of input ends the session like a quit word that was never sent.
    if (con_read_word((char*)cmd, sizeof cmd) < 0) return iSend;
    iSend = SEND_CMD(iComPort, cmd, POLL_LIMIT, iChksum);
    if (cmd[0] == 'q' || cmd[0] == 'Q') return iSend;
    int16_t iRet = RECEIVE_CMD(iComPort, result, POLL_LIMIT, iChksum);
    print_receive(iRet);
  }
}

[[noreturn]] void is_remote() {
  for (;;) {
    int16_t iRet = IS_DATA(iComPort);
    if (iRet != 0) {
      iRet = RECEIVE_CMD(iComPort, result, POLL_LIMIT, iChksum);
      print_receive(iRet);
      if (result[0] != CMD_MARK) {
        con_printf(" --> Receive a Error Comand\n");
      } else {
        int16_t addr = command_addr(result + 1);
        if (addr == ADDRESS) {
          con_printf(" --> this is my command\n");
          str_printf((char*)cmd, sizeof cmd, "Echo from remote_PC_%d", ADDRESS);
          SEND_CMD(iComPort, cmd, POLL_LIMIT, iChksum);
        }
      }
    }
    if (con_key_waiting()) {
      con_read_key();
      proc_exit(0);
    }
  }
}

// Each host wraps this entry with its own start-up; the build may rename it.
int main() {
  load_addr();
  iComPort = comport;
  iChksum = 0;
  lBaudRate = baudrate;
  OPEN_COM(iComPort, lBaudRate);
  if (ADDRESS == 0) {
    con_printf("\nThis is a Master_PC \n");
    return is_master();
  }
  con_printf("\nThis is a Remote PC address=%d  \n", ADDRESS);
  is_remote();
}

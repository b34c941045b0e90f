/*
 * Serial interface for text output, non-blocking byte input and frame checksums; main.c calls
 * uart_init before any other function here.
 */
#ifndef UART_H
#define UART_H

#include <stdint.h>

enum uart_baud { BAUD_9600, BAUD_19200, BAUD_57600, BAUD_115200, BAUD_COUNT };

void uart_init(enum uart_baud baud);
void uart_set_baud(enum uart_baud baud);
enum uart_baud uart_get_baud(void);
void uart_write(const char *s);
void uart_write_hex(uint32_t value);
int uart_read(uint8_t *byte);
uint8_t uart_crc8(const uint8_t *buf, uint32_t len);
uint32_t uart_rx_errors(void);

#endif

/* Minimal register map for the demo board (STM32F4-class Cortex-M4). */
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t *)(addr))

/* System tick timer (core peripheral) */
#define SYST_CSR REG32(0xE000E010u)
#define SYST_RVR REG32(0xE000E014u)
#define SYST_CVR REG32(0xE000E018u)

/* Clock control: peripheral clock enables */
#define RCC_AHB1ENR REG32(0x40023830u)
#define RCC_APB1ENR REG32(0x40023840u)

/* GPIO port A / D */
#define GPIOA_BASE 0x40020000u
#define GPIOD_BASE 0x40020C00u
#define GPIO_MODER(base) REG32((base) + 0x00u)
#define GPIO_AFRL(base) REG32((base) + 0x20u)
#define GPIO_ODR(base) REG32((base) + 0x14u)
#define GPIO_BSRR(base) REG32((base) + 0x18u)

/* USART2 */
#define USART2_BASE 0x40004400u
#define USART_SR(base) REG32((base) + 0x00u)
#define USART_DR(base) REG32((base) + 0x04u)
#define USART_BRR(base) REG32((base) + 0x08u)
#define USART_CR1(base) REG32((base) + 0x0Cu)

#define USART_SR_RXNE (1u << 5)
#define USART_SR_TXE (1u << 7)
#define USART_CR1_UE (1u << 13)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_RXNEIE (1u << 5)

/* NVIC interrupt set-enable */
#define NVIC_ISER1 REG32(0xE000E104u)
#define USART2_IRQN 38u

#define CORE_CLOCK_HZ 16000000u
#define TICK_HZ 1000u

#endif

/* Demo application: a cooperative tick scheduler that blinks the board
 * LEDs, records a heartbeat trace and answers framed commands on the UART. */
#include <stdint.h>
#include "board.h"
#include "uart.h"

#define LED_GREEN 12u
#define LED_ORANGE 13u
#ifndef TRACE_SAMPLES
#define TRACE_SAMPLES 3072u /* 24 KiB of trace records */
#endif
#define CMD_MAX 64u

typedef struct {
    void (*run)(void);
    uint32_t period_ms;
} task_t;

typedef struct {
    uint32_t tick;
    uint16_t task;
    uint16_t rx_count;
} trace_rec_t;

static void task_blink(void);
static void task_heartbeat(void);
static void task_console(void);

static const task_t tasks[] = {
    { task_blink, 500u },
    { task_heartbeat, 100u },
    { task_console, 10u },
};
#define TASK_COUNT (sizeof(tasks) / sizeof(tasks[0]))

static const char banner[] = "quelmark demo firmware\r\n";

/* Volatile because the tick interrupt writes it while the main loop reads it; an aligned 32-bit
   load is a single access on Cortex-M, so readers need no lock. */
volatile uint32_t ticks_ms;                  /* .bss */
static uint32_t next_run[TASK_COUNT];        /* .bss */
static uint32_t led_pattern = 0x0F0F0F0Fu;   /* .data */
static uint8_t led_phase;                    /* .bss */
static trace_rec_t trace[TRACE_SAMPLES];     /* .bss, the bulk of RAM use */
static uint32_t trace_pos;                   /* .bss */
static uint8_t cmd_buf[CMD_MAX];             /* .bss */
static uint32_t cmd_len;                     /* .bss */
uint32_t boot_count = 1u;                    /* .data */

void SysTick_Handler(void)
{
    ticks_ms++;
}

static void led_set(uint32_t pin, int on)
{
    /* The low half of BSRR sets pins and the high half clears them, so one write changes one LED
       and leaves the rest of the port alone: pin 12 uses bit 12 for on and bit 28 for off. */
    GPIO_BSRR(GPIOD_BASE) = on ? (1u << pin) : (1u << (pin + 16u));
}

static void task_blink(void)
{
    /* With the starting pattern, phases 0 to 3 give 1 and phases 4 to 7 give 0. The 8-bit phase
       wraps at 256, a multiple of 32, so the sequence does not jump. */
    int on = (led_pattern >> (led_phase & 31u)) & 1u;

    led_set(LED_GREEN, on);
    led_set(LED_ORANGE, !on);
    led_phase++;
}

static void task_heartbeat(void)
{
    trace_rec_t *rec = &trace[trace_pos];

    rec->tick = ticks_ms;
    rec->task = 1u;
    rec->rx_count = (uint16_t)uart_rx_errors();
    trace_pos = (trace_pos + 1u) % TRACE_SAMPLES;
}

/* Frame: payload bytes followed by CRC-8, terminated by '\n'. */
static void handle_frame(const uint8_t *frame, uint32_t len)
{
    /* The length test must come first: an empty line has len 0, and len - 1u would wrap to a huge
       count. */
    if (len < 2u || uart_crc8(frame, len - 1u) != frame[len - 1u]) {
        uart_write("ERR crc\r\n");
        return;
    }
    switch (frame[0]) {
    case 'p':
        led_pattern = (uint32_t)frame[1] * 0x01010101u;
        uart_write("OK\r\n");
        break;
    case 't':
        uart_write("T ");
        uart_write_hex(ticks_ms);
        uart_write("\r\n");
        break;
    /* Adding TRACE_SAMPLES before subtracting keeps the unsigned index in range: with 3072 samples
       and trace_pos 0 it selects record 3071. */
    case 'd': {
        /* dump the most recent trace record */
        const trace_rec_t *rec = &trace[(trace_pos + TRACE_SAMPLES - 1u) % TRACE_SAMPLES];
        uart_write("D ");
        uart_write_hex(rec->tick);
        uart_write(" ");
        uart_write_hex(((uint32_t)rec->task << 16) | rec->rx_count);
        uart_write("\r\n");
        break;
    }
    case 'b':
        uart_set_baud((enum uart_baud)(frame[1] - '0'));
        break;
    case 's':
        uart_write("S ");
        uart_write_hex(boot_count);
        uart_write(" ");
        uart_write_hex((uint32_t)uart_get_baud());
        uart_write("\r\n");
        break;
    default:
        uart_write("ERR cmd\r\n");
        break;
    }
}

static void task_console(void)
{
    uint8_t c;

    /* A partial frame stays in cmd_buf between runs. Bytes beyond CMD_MAX are discarded until the
       newline resets cmd_len. */
    while (uart_read(&c)) {
        if (c == '\n') {
            handle_frame(cmd_buf, cmd_len);
            cmd_len = 0;
        } else if (cmd_len < CMD_MAX) {
            cmd_buf[cmd_len++] = c;
        }
    }
}

static void board_init(void)
{
    RCC_AHB1ENR |= 1u << 3; /* GPIOD */
    GPIO_MODER(GPIOD_BASE) |= (1u << (LED_GREEN * 2u)) | (1u << (LED_ORANGE * 2u));

    /* The counter passes through zero, so a period is reload + 1 cycles: 16000000 / 1000 - 1 =
       15999. */
    SYST_RVR = CORE_CLOCK_HZ / TICK_HZ - 1u;
    SYST_CVR = 0;
    SYST_CSR = 0x7u; /* processor clock, interrupt, enable */
}

int main(void)
{
    board_init();
    uart_init(BAUD_115200);
    uart_write(banner);
    uart_write("boot ");
    uart_write_hex(boot_count++);
    uart_write("\r\n");

    for (;;) {
        uint32_t now = ticks_ms;

        for (uint32_t i = 0; i < TASK_COUNT; i++) {
            /* The signed difference survives wrap-around of the tick: now 5 and due time
               0xFFFFFFF0 give 21, so the task is due. Zeroed due times make every task run on the
               first pass. */
            if ((int32_t)(now - next_run[i]) >= 0) {
                /* Counting from now rather than from the old due time means a late task skips
                   missed periods instead of running in a burst. */
                next_run[i] = now + tasks[i].period_ms;
                tasks[i].run();
            }
        }
        __asm volatile("wfi");
    }
}

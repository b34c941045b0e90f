/* Byte ring buffer with power-of-two capacity, safe for one producer
 * (interrupt) and one consumer (main loop). */
#ifndef RINGBUF_H
#define RINGBUF_H

#include <stdint.h>

typedef struct {
    uint8_t *data;
    uint16_t mask;          /* capacity - 1 */
    volatile uint16_t head; /* next write position */
    volatile uint16_t tail; /* next read position */
    uint32_t dropped;       /* bytes lost because the buffer was full */
} ringbuf_t;

void ringbuf_init(ringbuf_t *rb, uint8_t *storage, uint16_t capacity);
int ringbuf_put(ringbuf_t *rb, uint8_t byte);
int ringbuf_get(ringbuf_t *rb, uint8_t *byte);
uint16_t ringbuf_count(const ringbuf_t *rb);

#endif

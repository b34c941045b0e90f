/*
 * Moves bytes through caller-owned storage, with put advancing only head and get advancing only
 * tail. Equal indices mean empty, so one slot stays unused: capacity 8 holds 7 bytes. A put into a
 * full buffer rejects the new byte and keeps the old ones.
 */
#include "ringbuf.h"

void ringbuf_init(ringbuf_t *rb, uint8_t *storage, uint16_t capacity)
{
    rb->data = storage;
    rb->mask = (uint16_t)(capacity - 1u);
    rb->head = 0;
    rb->tail = 0;
    rb->dropped = 0;
}

int ringbuf_put(ringbuf_t *rb, uint8_t byte)
{
    uint16_t next = (uint16_t)((rb->head + 1u) & rb->mask);

    if (next == rb->tail) {
        rb->dropped++;
        return 0;
    }
    rb->data[rb->head] = byte;
    rb->head = next;
    return 1;
}

int ringbuf_get(ringbuf_t *rb, uint8_t *byte)
{
    if (rb->tail == rb->head)
        return 0;
    *byte = rb->data[rb->tail];
    rb->tail = (uint16_t)((rb->tail + 1u) & rb->mask);
    return 1;
}

uint16_t ringbuf_count(const ringbuf_t *rb)
{
    /* Masking corrects a wrapped difference: head 1, tail 6 and mask 7 give 3. */
    return (uint16_t)((rb->head - rb->tail) & rb->mask);
}

/* Never referenced: dropped by --gc-sections, which keeps a
 * "Discarded input sections" entry in the map. */
void ringbuf_flush(ringbuf_t *rb)
{
    rb->tail = rb->head;
}

/*
 * Name-based UUIDs for the examples' UDNs (RFC 9562, version 5): the SHA-1
 * of namespace and name, with the version and variant bits set.
 */
#include "example_udn.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Turns a host's identity and an application's name into a device identifier that stays the same
   between runs. A digest is built in a struct sha1, which goes through sha1_start, then sha1_add
   as often as needed, then sha1_finish once; input collects in a 64-byte block, and each full
   block is worked into the state. The UUID code feeds the namespace and the name through that path
   and writes out the first 16 digest bytes. example_udn_announce joins the steps: find the
   identity, derive the UDN, print it. */
const unsigned char example_udn_namespace[16] = {0x84, 0x2a, 0x70, 0xc7, 0x65, 0xd6, 0x47, 0x2d,
                                                 0x95, 0x75, 0xb9, 0x61, 0xb9, 0x31, 0xc1, 0x4e};

struct sha1 {
    uint32_t state[5];
    uint64_t length; /* bytes so far */
    unsigned char block[64];
};

/* n must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the calls here
   use 1, 5 and 30. */
static uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

static void sha1_block(struct sha1 *s, const unsigned char *p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = s->state[0], b = s->state[1], c = s->state[2], d = s->state[3], e = s->state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rotate_left(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = t;
    }
    s->state[0] += a;
    s->state[1] += b;
    s->state[2] += c;
    s->state[3] += d;
    s->state[4] += e;
}

static void sha1_start(struct sha1 *s) {
    static const uint32_t initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    memcpy(s->state, initial, sizeof initial);
    s->length = 0;
}

static void sha1_add(struct sha1 *s, const void *data, size_t length) {
    const unsigned char *p = data;
    while (length > 0) {
        /* Takes as much as the block still has room for. With 60 bytes held and 10 to add, n is 4,
           the block is worked in, and the other 6 begin the next one. */
        size_t used = (size_t)(s->length % 64), n = 64 - used < length ? 64 - used : length;
        memcpy(s->block + used, p, n);
        s->length += n;
        p += n;
        length -= n;
        if (used + n == 64) sha1_block(s, s->block);
    }
}

static void sha1_finish(struct sha1 *s, unsigned char digest[20]) {
    /* Taken before the padding, because sha1_add counts the padding into length as well. */
    uint64_t bits = s->length * 8;
    unsigned char tail[8];
    for (int i = 0; i < 8; i++) tail[i] = (unsigned char)(bits >> (56 - 8 * i));
    /* One 0x80 byte, then filler until 8 bytes are left in a block. A 3-byte message is filled up
       to 56; one of 60 bytes runs past 64 and on to 120, which costs an extra block. */
    sha1_add(s, "\x80", 1);
    while (s->length % 64 != 56) sha1_add(s, "", 1);
    sha1_add(s, tail, sizeof tail);
    for (int i = 0; i < 20; i++) digest[i] = (unsigned char)(s->state[i / 4] >> (24 - 8 * (i % 4)));
}

void example_sha1(const void *data, size_t length, unsigned char digest[20]) {
    struct sha1 s;
    sha1_start(&s);
    sha1_add(&s, data, length);
    sha1_finish(&s, digest);
}

/* The version 5 UUID of the pieces of a name, one after the other. */
static void uuid_v5_of(const unsigned char name_space[16], const char *const *pieces, int count, char uuid[37]) {
    struct sha1 s;
    unsigned char digest[20];
    sha1_start(&s);
    sha1_add(&s, name_space, 16);
    for (int i = 0; i < count; i++) sha1_add(&s, pieces[i], strlen(pieces[i]));
    sha1_finish(&s, digest);
    digest[6] = (unsigned char)((digest[6] & 0x0f) | 0x50); /* version 5 */
    digest[8] = (unsigned char)((digest[8] & 0x3f) | 0x80); /* the RFC's variant */
    char *out = uuid;
    for (int i = 0; i < 16; i++) {
        /* Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 36
           characters, with sprintf's NUL as the 37th. */
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        out += sprintf(out, "%02x", digest[i]);
    }
}

void example_uuid_v5(const unsigned char name_space[16], const char *name, char uuid[37]) {
    uuid_v5_of(name_space, &name, 1, uuid);
}

int example_host_identity(const char *machine_id_path, char *identity, size_t size) {
    FILE *file = fopen(machine_id_path, "r");
    if (file) {
        int read = fgets(identity, (int)size, file) != NULL;
        fclose(file);
        if (read) {
            /* An empty first line leaves nothing here, and the host name is tried instead. */
            identity[strcspn(identity, "\r\n")] = '\0';
            if (identity[0]) return 0;
        }
    }
    /* A name that does not fit is cut, and may then lack its NUL. */
    if (gethostname(identity, size) != 0) return -1;
    identity[size - 1] = '\0';
    return identity[0] ? 0 : -1;
}

void example_udn_of(const char *identity, const char *application, char udn[EXAMPLE_UDN_SIZE]) {
    const char *const name[] = {identity, "/", application};
    char uuid[37];
    /* The slash keeps the two parts distinct: without it "ab" with "c" and "a" with "bc" would
       give the same UUID. */
    uuid_v5_of(example_udn_namespace, name, 3, uuid);
    snprintf(udn, EXAMPLE_UDN_SIZE, "uuid:%s", uuid);
}

int example_udn_announce(const char *application, char udn[EXAMPLE_UDN_SIZE]) {
    char identity[256];
    if (example_host_identity("/etc/machine-id", identity, sizeof identity) != 0) {
        fprintf(stderr, "%s: this host has neither a machine id nor a host name for the UDN\n", application);
        return -1;
    }
    example_udn_of(identity, application, udn);
    printf("%s: UDN %s\n", application, udn);
    return 0;
}

/*
 * The UDN of an example device: a name-based UUID (version 5, SHA-1) of the
 * host's identity and the application's name, so that every host offers a
 * device of its own, and the same one after each restart.
 */
#ifndef EXAMPLE_UDN_H
#define EXAMPLE_UDN_H

#include <stddef.h>

/* "uuid:" and the 36 characters of the UUID, with the NUL. */
#define EXAMPLE_UDN_SIZE 42

/* The namespace of the examples' UDNs: 842a70c7-65d6-472d-9575-b961b931c14e. */
extern const unsigned char example_udn_namespace[16];

/* The SHA-1 digest of `length` bytes. */
void example_sha1(const void *data, size_t length, unsigned char digest[20]);

/* The version 5 UUID of `name` in `name_space`, as 36 characters and a NUL. */
void example_uuid_v5(const unsigned char name_space[16], const char *name, char uuid[37]);

/* What tells this host apart: the first line of the machine id file
 * (/etc/machine-id), or the host name when that file is missing or empty.
 * Returns 0, or -1 when there is neither. */
int example_host_identity(const char *machine_id_path, char *identity, size_t size);

/* "uuid:" and the version 5 UUID of "IDENTITY/APPLICATION" in the
 * examples' namespace. */
void example_udn_of(const char *identity, const char *application, char udn[EXAMPLE_UDN_SIZE]);

/* The UDN of `application` on this host, printed on stdout as
 * "APPLICATION: UDN uuid:...". Returns 0, or -1 with a message on stderr
 * when the host has no identity. */
int example_udn_announce(const char *application, char udn[EXAMPLE_UDN_SIZE]);

#endif

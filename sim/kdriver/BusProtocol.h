/*
 * The channel between the kernel-mode stand-in for the maker's USB driver
 * (velmokbus.sys, a WDM bus driver) and its user-mode host (velmo-kbus-host),
 * which runs the instrument emulator. Plain C: both sides include it.
 *
 * The bus device registers a control interface of class
 * VKB_CONTROL_CLASS. The host opens it and
 *   - adds and removes children (VKB_IOCTL_ADD_CHILD, VKB_IOCTL_REMOVE_CHILD):
 *     each child is a PnP device that exposes one device interface of the
 *     class the host names, under a USB-style device id;
 *   - fetches the children's traffic (VKB_IOCTL_FETCH, an inverted call: the
 *     request stays pending in the driver until there is something to hand
 *     over): opens and closes of a child, and every read, write and control
 *     code sent to it, as a VKB_MESSAGE with the request's input bytes;
 *   - completes each read, write and control code (VKB_IOCTL_COMPLETE) with a
 *     status and the output bytes.
 * A request the application cancels is completed by the driver and reported
 * to the host as VKB_CANCELLED; a completion that arrives after that is
 * ignored (unless the behaviour leaves cancelled requests to the host). Closing the control handle removes every child.
 *
 * A host that reads from the device on its own (as a driver with a
 * continuous reader does) hands the driver what the device sent with
 * VKB_IOCTL_READ_AHEAD: the oldest read of that file that the host has not
 * answered takes it; with none, the driver keeps it and completes the next
 * read of the file with it in its dispatch routine, at once (with
 * STATUS_BUFFER_OVERFLOW and the bytes that fit, if the read is smaller).
 * A file's bytes kept go when it is closed or its device leaves.
 *
 * What the driver does where Windows lets drivers differ is one description,
 * VKB_BEHAVIOUR, that the host sets (VKB_IOCTL_BEHAVE) and may change at any
 * time: reads completed in the dispatch routine, the statuses of a device
 * that leaves, and whether an unplug is told to the PnP manager at once.
 */
#ifndef VELMO_KBUS_PROTOCOL_H
#define VELMO_KBUS_PROTOCOL_H

/* {7D3E61B2-4F0A-4C55-9A8B-2C1E5F6D7A90} */
#define VKB_CONTROL_CLASS_INIT \
    {0x7D3E61B2, 0x4F0A, 0x4C55, {0x9A, 0x8B, 0x2C, 0x1E, 0x5F, 0x6D, 0x7A, 0x90}}

#define VKB_CTL(function) (0x00220000u | ((function) << 2)) /* FILE_DEVICE_UNKNOWN, buffered, any access */
#define VKB_IOCTL_ADD_CHILD VKB_CTL(0x900)    /* in: VKB_CHILD */
#define VKB_IOCTL_REMOVE_CHILD VKB_CTL(0x901) /* in: the child's number (4 bytes) */
#define VKB_IOCTL_FETCH VKB_CTL(0x902)        /* out: one VKB_MESSAGE with its data */
#define VKB_IOCTL_COMPLETE VKB_CTL(0x903)     /* in: VKB_COMPLETION with its data */
#define VKB_IOCTL_BEHAVE VKB_CTL(0x904)       /* in: VKB_BEHAVIOUR */
#define VKB_IOCTL_ANNOUNCE VKB_CTL(0x905)     /* tell the PnP manager of the unplugs held back */
#define VKB_IOCTL_READ_AHEAD VKB_CTL(0x906)   /* in: VKB_READ_AHEAD with its data */

/* What the host is told. */
#define VKB_CREATE 1    /* a file was opened on a child */
#define VKB_CLOSE 2     /* a file of a child was closed */
#define VKB_READ 3      /* a bulk read: complete it with the bytes read */
#define VKB_WRITE 4     /* a bulk write: data follows */
#define VKB_CONTROL 5   /* a control code: its input follows */
#define VKB_CANCELLED 6 /* the request `id` was cancelled (and completed by the driver, unless the
                          behaviour leaves that to the host) */

/* Access bits of VKB_CREATE (the open's desired access). */
#define VKB_ACCESS_WRITE 1

typedef struct VKB_CHILD {
    unsigned int number;        /* the host's number for the child, also its instance id */
    unsigned char classGuid[16];/* the interface class the child registers (all zero: none) */
    unsigned short vendorId;    /* for its device and hardware ids */
    unsigned short productId;
} VKB_CHILD;

typedef struct VKB_MESSAGE {
    unsigned int kind;      /* VKB_CREATE ... VKB_CANCELLED */
    unsigned int id;        /* the request (reads, writes, control codes, cancellations) */
    unsigned int child;     /* the child's number */
    unsigned int code;      /* the control code; the access bits of a create */
    unsigned long long file;/* the file the request came through */
    unsigned int processId; /* the process that made the request */
    unsigned int length;    /* bytes of data that follow */
    unsigned int outputLength; /* room for the reply: bytes to read, output of a control code */
    unsigned int reserved;
    /* data */
} VKB_MESSAGE;

typedef struct VKB_COMPLETION {
    unsigned int id;
    int status;             /* NTSTATUS */
    unsigned int information; /* bytes transferred */
    unsigned int length;    /* bytes of data that follow (output of reads and control codes) */
    /* data */
} VKB_COMPLETION;

typedef struct VKB_READ_AHEAD {
    unsigned long long file; /* the file whose reads take the bytes */
    unsigned int child;
    unsigned int length;     /* bytes of data that follow */
    /* data */
} VKB_READ_AHEAD;

/* Bytes a read completed in the dispatch routine can bring. */
#define VKB_AT_ONCE_MAX 64

typedef struct VKB_BEHAVIOUR {
    /* The next `atOnceReads` reads are completed in the dispatch routine with
     * `atOnceStatus` and, unless that is an error, the first `atOnceLength`
     * bytes of `atOnceData`; the host never sees them. */
    unsigned int atOnceReads;
    int atOnceStatus;
    unsigned int atOnceLength;
    unsigned char atOnceData[VKB_AT_ONCE_MAX];
    /* When a child leaves: the status of the requests the driver holds, and
     * that of every request that arrives afterwards (0: the bus's own,
     * STATUS_DEVICE_NOT_CONNECTED). */
    int heldOnRemoval;
    int newAfterRemoval;
    /* Non-zero: an unplug fails the child's requests, but the PnP manager
     * hears of it only with VKB_IOCTL_ANNOUNCE (or the next plug), so that
     * the interface stays listed and no device change is broadcast. */
    unsigned int announceLater;
    /* Non-zero: a cancelled request that the host has is not completed by
     * the driver; the host hears of the cancellation (VKB_CANCELLED) and
     * completes the request itself, when and how it likes. */
    unsigned int cancelThroughHost;
} VKB_BEHAVIOUR;

/* Room the host gives each fetch: a message and the largest write. */
#define VKB_FETCH_SIZE (sizeof(VKB_MESSAGE) + 65536)

#endif

/*
 * velmokbus.sys: a kernel-mode stand-in for the maker's USB driver, for
 * running the shipped Windows program under Wine against emulated
 * instruments. A WDM bus driver, root-enumerated from its INF:
 *
 * - the bus device (FDO on the root device) registers a control interface
 *   (VKB_CONTROL_CLASS) through which one host process adds and removes
 *   children and serves their traffic (BusProtocol.h);
 * - each child is a PnP device with a USB-style device id that registers one
 *   device interface of the class the host names, as the maker's driver does
 *   for an instrument;
 * - opens and closes of a child are reported to the host; reads, writes and
 *   control codes are held pending (cancellable) until the host completes
 *   them, so all instrument logic stays in user mode;
 * - when the host removes a child, its outstanding requests fail at once with
 *   STATUS_DEVICE_NOT_CONNECTED, and only then does the PnP manager hear of
 *   the removal, as with a real unplug;
 * - where real drivers differ, the host's VKB_BEHAVIOUR decides: reads that
 *   the dispatch routine completes at once, the statuses a framework driver
 *   gives the requests of a device that leaves (STATUS_CANCELLED for those it
 *   holds, STATUS_INVALID_DEVICE_STATE for new ones), and an unplug that the
 *   PnP manager hears of only later.
 *
 * No CRT: only ntoskrnl.exe is imported.
 */
#include <ddk/wdm.h>

#include "BusProtocol.h"

HANDLE NTAPI PsGetCurrentProcessId(void);

#define TAG 0x6276 /* 'vb' */
/* Stored as the first field of both extension types, so ChildOf and IsBus can read it before they
   know which kind of device they were given. A child's is cleared just before its device is
   deleted. */
#define MAGIC_BUS 0x53554256u   /* what a device extension holds first */
#define MAGIC_CHILD 0x444c4843u

static const GUID controlClass = VKB_CONTROL_CLASS_INIT;

/* The extension of the bus device. `pdo` is what child-list changes are announced on, `lower` is
   where PnP and power requests are passed on, and `link` names the control interface, registered
   in AddDevice but enabled only when the device starts. */
typedef struct BUS {
    ULONG magic;
    PDEVICE_OBJECT self, pdo, lower;
    UNICODE_STRING link;
} BUS;

/* The extension of a child device. It can outlive its place in `children`: unplugging takes it off
   the list at once, while the device itself stays until the PnP manager sends the remove request. */
typedef struct CHILD {
    ULONG magic;
    LIST_ENTRY entry; /* in `children` while the host has it plugged in */
    PDEVICE_OBJECT self;
    VKB_CHILD info;
    BOOLEAN listed;  /* in `children` */
    BOOLEAN gone;    /* unplugged: new requests fail */
    BOOLEAN hasLink;
    UNICODE_STRING link;
} CHILD;

/* A message for the host; with an IRP until that is completed. */
/* Bytes the device sent ahead of a read of their file (VKB_IOCTL_READ_AHEAD). */
typedef struct AHEAD {
    LIST_ENTRY entry;
    ULONGLONG file;
    ULONG child;
    ULONG length;
    UCHAR data[1];
} AHEAD;

typedef struct PENDING {
    LIST_ENTRY entry;
    VKB_MESSAGE message;
    PIRP irp;
    BOOLEAN withHost; /* handed over: in `withHost`, else in `toHost` */
    BOOLEAN cancelled; /* cancelled while with the host, which still completes it */
} PENDING;

static PDRIVER_OBJECT driverObject;
static BUS *bus;
static KSPIN_LOCK lock;
static LIST_ENTRY children;
static LIST_ENTRY toHost;
static LIST_ENTRY ahead; /* AHEAD entries, oldest first; under `lock` */
static LIST_ENTRY withHost;
static PIRP fetchIrp;
static ULONG nextId = 1;
static ULONG nextName = 1;
static VKB_BEHAVIOUR behaviour; /* under `lock` */

/* Returns the status it was passed rather than reading it back from the IRP, which may already be
   freed once IoCompleteRequest returns. */
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* The status of a child's requests once it has left: those it held (held)
 * or those that arrive afterwards. */
static NTSTATUS RemovalStatus(BOOLEAN held)
{
    KIRQL irql;
    NTSTATUS status;
    KeAcquireSpinLock(&lock, &irql);
    status = held ? behaviour.heldOnRemoval : behaviour.newAfterRemoval;
    KeReleaseSpinLock(&lock, irql);
    return status ? status : STATUS_DEVICE_NOT_CONNECTED;
}

/* --- handing messages to the host ------------------------------------------ */

/* The pending fetch, taken from its cancel routine; NULL when there is none
 * or it is being cancelled. Called with the lock held. */
static PIRP TakeFetch(void)
{
    PIRP irp = fetchIrp;
    if (!irp)
        return NULL;
    if (!IoSetCancelRoutine(irp, NULL))
        return NULL; /* its cancel routine runs and clears it */
    fetchIrp = NULL;
    return irp;
}

/* Copies the oldest message into the fetch (lock held). Returns the byte
 * count for the fetch's completion. */
static ULONG Deliver(PIRP fetch)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(fetch);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PENDING *p = CONTAINING_RECORD(RemoveHeadList(&toHost), PENDING, entry);
    UCHAR *out = fetch->AssociatedIrp.SystemBuffer;
    ULONG length = p->message.length;
    /* The header reports the number of bytes that really follow it. With room for the header plus
       64 bytes and a request of 100, the host gets 64 bytes and a length of 64. */
    if (length > room - sizeof(VKB_MESSAGE))
        length = room - (ULONG)sizeof(VKB_MESSAGE);
    p->message.length = length;
    memcpy(out, &p->message, sizeof(VKB_MESSAGE));
    if (length && p->irp)
        memcpy(out + sizeof(VKB_MESSAGE), p->irp->AssociatedIrp.SystemBuffer, length);
    /* A request moves to `withHost` to wait for its answer. A notice has nothing to wait for, so
       its record ends here; that is why the header was copied out first. */
    if (p->irp) {
        p->withHost = TRUE;
        InsertTailList(&withHost, &p->entry);
    } else {
        ExFreePoolWithTag(p, TAG);
    }
    return (ULONG)sizeof(VKB_MESSAGE) + length;
}

/* Queues a message; returns the fetch to complete (lock held), with its byte
 * count in *information. */
static PIRP Queue(PENDING *p, ULONG_PTR *information)
{
    PIRP fetch;
    InsertTailList(&toHost, &p->entry);
    fetch = TakeFetch();
    if (fetch)
        *information = Deliver(fetch);
    return fetch;
}

/* Call this from the dispatch path, not from a cancel or completion routine: the process id is
   that of whatever process is current. `irp` stays unset in the record, so it counts as a notice
   until ForwardToHost stores the IRP. */
static PENDING *NewPending(ULONG kind, CHILD *child, PIRP irp)
{
    /* Non-paged because the record is read and linked with the spin lock held, where a page fault
       is not allowed. */
    PENDING *p = ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDING), TAG);
    if (!p)
        return NULL;
    memset(p, 0, sizeof(*p));
    p->message.kind = kind;
    p->message.child = child->info.number;
    /* Passed as a plain number, so the host can tell several opens of one child apart and match
       reads and writes to them. */
    p->message.file = (ULONG_PTR)IoGetCurrentIrpStackLocation(irp)->FileObject;
    p->message.processId = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    return p;
}

/* Sends a one-way notice. The open or close does not wait for the host and does not depend on this
   succeeding. */
static void NotifyHost(ULONG kind, CHILD *child, PIRP irp)
{
    KIRQL irql;
    PIRP fetch;
    ULONG_PTR information = 0;
    PENDING *p = NewPending(kind, child, irp);
    if (!p)
        return;
    KeAcquireSpinLock(&lock, &irql);
    fetch = Queue(p, &information);
    KeReleaseSpinLock(&lock, irql);
    if (fetch)
        Complete(fetch, STATUS_SUCCESS, information);
}

static VOID NTAPI CancelChildRequest(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    PIRP fetch = NULL;
    ULONG_PTR information = 0;
    PENDING *p = irp->Tail.Overlay.DriverContext[0];
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);

    KeAcquireSpinLock(&lock, &irql);
    if (p->withHost && behaviour.cancelThroughHost) {
        /* The request ends when the host completes it, as a driver's does
         * that has handed it to the hardware: perhaps at once, perhaps later
         * and with data. The host hears of the cancellation. */
        PENDING *note = ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDING), TAG);
        p->cancelled = TRUE;
        if (note) {
            memset(note, 0, sizeof(*note));
            note->message = p->message;
            note->message.kind = VKB_CANCELLED;
            note->message.length = 0;
            fetch = Queue(note, &information);
        }
        KeReleaseSpinLock(&lock, irql);
        if (fetch)
            Complete(fetch, STATUS_SUCCESS, information);
        return;
    }
    RemoveEntryList(&p->entry);
    if (p->withHost) {
        /* The host works on it: tell it that the request is over. */
        p->irp = NULL;
        p->withHost = FALSE;
        p->message.kind = VKB_CANCELLED;
        p->message.length = 0;
        fetch = Queue(p, &information);
    } else {
        ExFreePoolWithTag(p, TAG);
    }
    KeReleaseSpinLock(&lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
    if (fetch)
        Complete(fetch, STATUS_SUCCESS, information);
}

static void DropAhead(ULONGLONG file, ULONG child);

/* Fails every outstanding request of a child (lock not held), with the
 * status the behaviour gives held requests of a device that left. */
static void FailChildRequests(ULONG number)
{
    NTSTATUS status = RemovalStatus(TRUE);
    LIST_ENTRY failed;
    LIST_ENTRY *lists[2] = {&toHost, &withHost};
    KIRQL irql;
    int i;
    InitializeListHead(&failed);
    KeAcquireSpinLock(&lock, &irql);
    for (i = 0; i < 2; ++i) {
        LIST_ENTRY *e = lists[i]->Flink;
        while (e != lists[i]) {
            PENDING *p = CONTAINING_RECORD(e, PENDING, entry);
            e = e->Flink;
            if (p->message.child != number || !p->irp)
                continue;
            if (!p->cancelled && !IoSetCancelRoutine(p->irp, NULL))
                continue; /* being cancelled */
            RemoveEntryList(&p->entry);
            InsertTailList(&failed, &p->entry);
        }
    }
    KeReleaseSpinLock(&lock, irql);
    while (!IsListEmpty(&failed)) {
        PENDING *p = CONTAINING_RECORD(RemoveHeadList(&failed), PENDING, entry);
        Complete(p->irp, status, 0);
        ExFreePoolWithTag(p, TAG);
    }
    DropAhead(0, number);
}

/* Completes a read with bytes the device sent: all of them, or those that fit
 * with STATUS_BUFFER_OVERFLOW. */
static NTSTATUS CompleteRead(PIRP irp, const UCHAR *data, ULONG length)
{
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    ULONG count = length < room ? length : room;
    if (count)
        memcpy(irp->AssociatedIrp.SystemBuffer, data, count);
    return Complete(irp, length > room ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, count);
}

/* Drops the bytes kept for a file (file non-zero) or for a child. */
static void DropAhead(ULONGLONG file, ULONG child)
{
    KIRQL irql;
    LIST_ENTRY dropped, *e;
    InitializeListHead(&dropped);
    KeAcquireSpinLock(&lock, &irql);
    e = ahead.Flink;
    while (e != &ahead) {
        AHEAD *a = CONTAINING_RECORD(e, AHEAD, entry);
        e = e->Flink;
        if (file ? a->file == file : a->child == child) {
            RemoveEntryList(&a->entry);
            InsertTailList(&dropped, &a->entry);
        }
    }
    KeReleaseSpinLock(&lock, irql);
    while (!IsListEmpty(&dropped))
        ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&dropped), AHEAD, entry), TAG);
}

/* What the device sent, from the host: for the oldest read of the file that
 * the host has not answered, or kept for the next one. */
static NTSTATUS ReadAhead(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const UCHAR *in = irp->AssociatedIrp.SystemBuffer;
    VKB_READ_AHEAD head;
    LIST_ENTRY *lists[2] = {&toHost, &withHost};
    PENDING *oldest = NULL;
    KIRQL irql;
    int i;
    if (inLength < sizeof(head))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    memcpy(&head, in, sizeof(head));
    if (head.length > inLength - sizeof(head))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    KeAcquireSpinLock(&lock, &irql);
    for (i = 0; i < 2; ++i) {
        LIST_ENTRY *e;
        for (e = lists[i]->Flink; e != lists[i]; e = e->Flink) {
            PENDING *p = CONTAINING_RECORD(e, PENDING, entry);
            if (p->message.kind == VKB_READ && p->message.file == head.file && p->irp && !p->cancelled &&
                (!oldest || p->message.id < oldest->message.id))
                oldest = p;
        }
    }
    if (oldest && IoSetCancelRoutine(oldest->irp, NULL)) {
        RemoveEntryList(&oldest->entry);
        KeReleaseSpinLock(&lock, irql);
        CompleteRead(oldest->irp, in + sizeof(head), head.length);
        ExFreePoolWithTag(oldest, TAG);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    {
        AHEAD *a = ExAllocatePoolWithTag(NonPagedPool, sizeof(AHEAD) + head.length, TAG);
        if (!a) {
            KeReleaseSpinLock(&lock, irql);
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        a->file = head.file;
        a->child = head.child;
        a->length = head.length;
        memcpy(a->data, in + sizeof(head), head.length);
        InsertTailList(&ahead, &a->entry);
    }
    KeReleaseSpinLock(&lock, irql);
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* --- the children ------------------------------------------------------------ */

static CHILD *FindChild(ULONG number)
{
    LIST_ENTRY *e;
    for (e = children.Flink; e != &children; e = e->Flink) {
        CHILD *c = CONTAINING_RECORD(e, CHILD, entry);
        if (c->info.number == number)
            return c;
    }
    return NULL;
}

/* Returns the position of the terminating zero, so calls can be chained, and a caller can add 1 to
   start the next string of a list. */
static WCHAR *Append(WCHAR *out, const char *text)
{
    while (*text)
        *out++ = (WCHAR)*text++;
    *out = 0;
    return out;
}

/* Exactly four digits, highest first: 0x04D8 is taken at shifts 12, 8, 4 and 0 and gives "04D8",
   with the leading zero kept. */
static WCHAR *AppendHex4(WCHAR *out, USHORT value)
{
    static const char digits[] = "0123456789ABCDEF";
    int shift;
    for (shift = 12; shift >= 0; shift -= 4)
        *out++ = (WCHAR)digits[(value >> shift) & 15];
    *out = 0;
    return out;
}

/* The digits come out lowest first and are then written backwards: 305 is stored as 5, 0, 3 and
   written as "305". The do loop makes 0 come out as "0"; the largest ULONG has ten digits, which
   fit. */
static WCHAR *AppendDecimal(WCHAR *out, ULONG value)
{
    WCHAR digits[12];
    int n = 0;
    do {
        digits[n++] = (WCHAR)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        *out++ = digits[--n];
    *out = 0;
    return out;
}

static WCHAR *AppendUsbId(WCHAR *out, const CHILD *child)
{
    out = Append(out, "USB\\VID_");
    out = AppendHex4(out, child->info.vendorId);
    out = Append(out, "&PID_");
    return AppendHex4(out, child->info.productId);
}

/* On success the buffer belongs to the PnP manager, which frees it. */
static NTSTATUS QueryId(CHILD *child, PIRP irp, BUS_QUERY_ID_TYPE type)
{
    WCHAR *id = ExAllocatePoolWithTag(PagedPool, 256 * sizeof(WCHAR), TAG);
    WCHAR *end;
    if (!id)
        return STATUS_INSUFFICIENT_RESOURCES;
    /* The zero fill also supplies the second terminator that ends the lists of hardware and
       compatible ids. */
    memset(id, 0, 256 * sizeof(WCHAR));
    switch (type) {
    case BusQueryDeviceID:
        AppendUsbId(id, child);
        break;
    case BusQueryInstanceID:
        AppendDecimal(id, child->info.number);
        break;
    case BusQueryHardwareIDs:
        end = AppendUsbId(id, child);
        /* The + 1 steps over the first string's zero. For vendor 0x1234 and product 0x00AB the
           list reads USB\VID_1234&PID_00AB&REV_0100, then USB\VID_1234&PID_00AB, most specific
           first. */
        end = Append(end, "&REV_0100") + 1;
        AppendUsbId(end, child);
        break;
    case BusQueryCompatibleIDs:
        end = Append(id, "USB\\Class_FF&SubClass_00&Prot_00") + 1;
        Append(end, "USB\\Class_FF");
        break;
    default:
        ExFreePoolWithTag(id, TAG);
        /* An id type not handled here keeps the status the IRP arrived with, as PnP requires for
           unsupported queries. */
        return irp->IoStatus.Status;
    }
    irp->IoStatus.Information = (ULONG_PTR)id;
    return STATUS_SUCCESS;
}

/* A class GUID of all zeros means that the host wants no device interface for this child. */
static BOOLEAN HasInterfaceClass(const CHILD *child)
{
    int i;
    for (i = 0; i < 16; ++i)
        if (child->info.classGuid[i])
            return TRUE;
    return FALSE;
}

static NTSTATUS ChildPnp(CHILD *child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;

    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
        status = QueryId(child, irp, stack->Parameters.QueryId.IdType);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->RawDeviceOK = 1; /* starts without a function driver */
        caps->SurpriseRemovalOK = 1;
        caps->Removable = 1;
        caps->UniqueID = 1;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_START_DEVICE:
        status = STATUS_SUCCESS;
        if (HasInterfaceClass(child) && !child->hasLink) {
            GUID cls;
            memcpy(&cls, child->info.classGuid, sizeof cls);
            status = IoRegisterDeviceInterface(child->self, &cls, NULL, &child->link);
            if (NT_SUCCESS(status)) {
                child->hasLink = TRUE;
                status = IoSetDeviceInterfaceState(&child->link, TRUE);
            }
        }
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        child->gone = TRUE;
        FailChildRequests(child->info.number);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        child->gone = TRUE;
        FailChildRequests(child->info.number);
        if (child->hasLink) {
            IoSetDeviceInterfaceState(&child->link, FALSE);
            RtlFreeUnicodeString(&child->link);
            child->hasLink = FALSE;
        }
        if (!child->listed) {
            child->magic = 0;
            Complete(irp, STATUS_SUCCESS, 0);
            IoDeleteDevice(child->self);
            return STATUS_SUCCESS;
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS relations = ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TAG);
            if (!relations) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = child->self;
            ObfReferenceObject(child->self);
            irp->IoStatus.Information = (ULONG_PTR)relations;
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* A read, write or control code for the host to answer. */
static NTSTATUS ForwardToHost(CHILD *child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PENDING *p;
    PIRP fetch = NULL;
    ULONG_PTR information = 0;
    KIRQL irql;

    if (child->gone)
        return Complete(irp, RemovalStatus(FALSE), 0);
    if (stack->MajorFunction == IRP_MJ_READ) {
        /* A read that the behaviour completes here, as drivers do that
         * have the data at hand (or know at once that it fails). */
        NTSTATUS status = STATUS_SUCCESS;
        ULONG length = 0;
        BOOLEAN atOnce = FALSE;
        KeAcquireSpinLock(&lock, &irql);
        if (behaviour.atOnceReads) {
            --behaviour.atOnceReads;
            atOnce = TRUE;
            status = behaviour.atOnceStatus;
            length = behaviour.atOnceLength;
            if (length > stack->Parameters.Read.Length)
                length = stack->Parameters.Read.Length;
            if (NT_ERROR(status))
                length = 0;
            if (length)
                memcpy(irp->AssociatedIrp.SystemBuffer, behaviour.atOnceData, length);
        }
        if (!atOnce) {
            /* Bytes the device sent ahead of this read: it completes here. */
            ULONGLONG file = (ULONG_PTR)stack->FileObject;
            LIST_ENTRY *e;
            for (e = ahead.Flink; e != &ahead; e = e->Flink) {
                AHEAD *a = CONTAINING_RECORD(e, AHEAD, entry);
                if (a->file == file) {
                    RemoveEntryList(&a->entry);
                    KeReleaseSpinLock(&lock, irql);
                    CompleteRead(irp, a->data, a->length);
                    ExFreePoolWithTag(a, TAG);
                    return STATUS_SUCCESS;
                }
            }
        }
        KeReleaseSpinLock(&lock, irql);
        if (atOnce)
            return Complete(irp, status, length);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        p = NewPending(VKB_READ, child, irp);
        if (p)
            p->message.outputLength = stack->Parameters.Read.Length;
        break;
    case IRP_MJ_WRITE:
        p = NewPending(VKB_WRITE, child, irp);
        if (p)
            p->message.length = stack->Parameters.Write.Length;
        break;
    default:
        p = NewPending(VKB_CONTROL, child, irp);
        if (p) {
            p->message.code = stack->Parameters.DeviceIoControl.IoControlCode;
            p->message.length = stack->Parameters.DeviceIoControl.InputBufferLength;
            p->message.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        }
        break;
    }
    if (!p)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    p->irp = irp;
    irp->Tail.Overlay.DriverContext[0] = p;
    IoMarkIrpPending(irp);

    KeAcquireSpinLock(&lock, &irql);
    p->message.id = nextId++;
    if (!nextId)
        nextId = 1;
    IoSetCancelRoutine(irp, CancelChildRequest);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&lock, irql);
        ExFreePoolWithTag(p, TAG);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    fetch = Queue(p, &information);
    KeReleaseSpinLock(&lock, irql);
    if (fetch)
        Complete(fetch, STATUS_SUCCESS, information);
    return STATUS_PENDING;
}

/* --- the bus -------------------------------------------------------------------- */

static void RemoveChild(CHILD *child)
{
    /* Lock held by the caller for the list; the requests fail after. */
    RemoveEntryList(&child->entry);
    child->listed = FALSE;
    child->gone = TRUE;
}

static NTSTATUS AddChild(const VKB_CHILD *info)
{
    static const char prefix[] = "\\Device\\VelmoKbus";
    WCHAR name[64];
    UNICODE_STRING string;
    PDEVICE_OBJECT device;
    CHILD *child;
    KIRQL irql;
    NTSTATUS status;

    KeAcquireSpinLock(&lock, &irql);
    child = FindChild(info->number);
    KeReleaseSpinLock(&lock, irql);
    if (child)
        return STATUS_OBJECT_NAME_COLLISION;

    /* Names come from their own counter, not from the child's number, because an unplugged child's
       device may still exist when its number returns: child 7 may first be \Device\VelmoKbus1 and,
       plugged in again, \Device\VelmoKbus2. */
    AppendDecimal(Append(name, prefix), nextName++);
    RtlInitUnicodeString(&string, name);
    status = IoCreateDevice(driverObject, sizeof(CHILD), &string, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    child = device->DeviceExtension;
    memset(child, 0, sizeof(*child));
    child->magic = MAGIC_CHILD;
    child->self = device;
    child->info = *info;
    child->listed = TRUE;
    /* Makes the I/O manager supply a system buffer for reads and writes, which Deliver copies from
       and CompleteForHost copies into. */
    device->Flags |= DO_BUFFERED_IO;
    /* The I/O manager clears this flag only for devices created in DriverEntry; while it is set,
       the device cannot be opened. */
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    KeAcquireSpinLock(&lock, &irql);
    InsertTailList(&children, &child->entry);
    KeReleaseSpinLock(&lock, irql);
    /* Asks the PnP manager to query the bus relations again. BusPnp then reports the new child,
       which gets its ids queried and is started. */
    IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return STATUS_SUCCESS;
}

static NTSTATUS UnplugChild(ULONG number)
{
    KIRQL irql;
    CHILD *child;
    BOOLEAN later;
    KeAcquireSpinLock(&lock, &irql);
    child = FindChild(number);
    if (child)
        RemoveChild(child);
    KeReleaseSpinLock(&lock, irql);
    if (!child)
        return STATUS_NO_SUCH_DEVICE;
    /* The transfers fail first; the removal follows, unless the behaviour
     * holds it back. */
    FailChildRequests(number);
    KeAcquireSpinLock(&lock, &irql);
    later = behaviour.announceLater != 0;
    KeReleaseSpinLock(&lock, irql);
    if (!later)
        IoInvalidateDeviceRelations(bus->pdo, BusRelations);
    return STATUS_SUCCESS;
}

/* Until this has the lock, `fetchIrp` still holds the dying IRP: TakeFetch passes it over, and a
   new fetch is refused as busy. */
static VOID NTAPI CancelFetch(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&lock, &irql);
    if (fetchIrp == irp)
        fetchIrp = NULL;
    KeReleaseSpinLock(&lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
}

/* The host's way to receive messages: one message per call, at once if one is queued, otherwise
   when Queue next adds one. A second fetch while one waits fails with STATUS_DEVICE_BUSY. */
static NTSTATUS Fetch(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KIRQL irql;
    ULONG information;
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(VKB_MESSAGE))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    KeAcquireSpinLock(&lock, &irql);
    if (!IsListEmpty(&toHost)) {
        information = Deliver(irp);
        KeReleaseSpinLock(&lock, irql);
        return Complete(irp, STATUS_SUCCESS, information);
    }
    if (fetchIrp) {
        KeReleaseSpinLock(&lock, irql);
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
    }
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelFetch);
    /* The same check as in ForwardToHost. If the cancel routine is already running, the IRP is
       parked all the same and CancelFetch clears it after the lock is released. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&lock, irql);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    fetchIrp = irp;
    KeReleaseSpinLock(&lock, irql);
    return STATUS_PENDING;
}

/* The host answers a request. */
static NTSTATUS CompleteForHost(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR *in = irp->AssociatedIrp.SystemBuffer;
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    VKB_COMPLETION completion;
    PENDING *found = NULL;
    LIST_ENTRY *e;
    KIRQL irql;

    if (inLength < sizeof(completion))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    memcpy(&completion, in, sizeof(completion));
    if (completion.length > inLength - sizeof(completion))
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);

    KeAcquireSpinLock(&lock, &irql);
    for (e = withHost.Flink; e != &withHost; e = e->Flink) {
        PENDING *p = CONTAINING_RECORD(e, PENDING, entry);
        if (p->message.id == completion.id) {
            if (p->cancelled || IoSetCancelRoutine(p->irp, NULL)) {
                RemoveEntryList(&p->entry);
                found = p;
            }
            break;
        }
    }
    KeReleaseSpinLock(&lock, irql);
    if (!found)
        return Complete(irp, STATUS_NOT_FOUND, 0);

    {
        ULONG room = found->message.outputLength;
        ULONG length = completion.length < room ? completion.length : room;
        ULONG information = completion.information;
        if (found->message.kind != VKB_WRITE) {
            if (length)
                memcpy(found->irp->AssociatedIrp.SystemBuffer, in + sizeof(completion), length);
            if (information > length)
                information = length;
        }
        Complete(found->irp, (NTSTATUS)completion.status, information);
    }
    ExFreePoolWithTag(found, TAG);
    return Complete(irp, STATUS_SUCCESS, 0);
}

/* The host has gone: every child leaves. */
static void RemoveAllChildren(void)
{
    KIRQL irql;
    ULONG numbers[64];
    ULONG count = 0, i;
    KeAcquireSpinLock(&lock, &irql);
    while (!IsListEmpty(&children) && count < 64) {
        CHILD *c = CONTAINING_RECORD(children.Flink, CHILD, entry);
        numbers[count++] = c->info.number;
        RemoveChild(c);
    }
    KeReleaseSpinLock(&lock, irql);
    for (i = 0; i < count; ++i)
        FailChildRequests(numbers[i]);
    if (count)
        IoInvalidateDeviceRelations(bus->pdo, BusRelations);
}

static NTSTATUS BusControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case VKB_IOCTL_ADD_CHILD:
        if (inLength < sizeof(VKB_CHILD))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return Complete(irp, AddChild(irp->AssociatedIrp.SystemBuffer), 0);
    case VKB_IOCTL_REMOVE_CHILD:
        if (inLength < sizeof(ULONG))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return Complete(irp, UnplugChild(*(ULONG *)irp->AssociatedIrp.SystemBuffer), 0);
    case VKB_IOCTL_FETCH:
        return Fetch(irp);
    case VKB_IOCTL_COMPLETE:
        return CompleteForHost(irp);
    case VKB_IOCTL_BEHAVE: {
        KIRQL irql;
        if (inLength < sizeof(VKB_BEHAVIOUR))
            return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeAcquireSpinLock(&lock, &irql);
        memcpy(&behaviour, irp->AssociatedIrp.SystemBuffer, sizeof behaviour);
        if (behaviour.atOnceLength > VKB_AT_ONCE_MAX)
            behaviour.atOnceLength = VKB_AT_ONCE_MAX;
        KeReleaseSpinLock(&lock, irql);
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case VKB_IOCTL_ANNOUNCE:
        IoInvalidateDeviceRelations(bus->pdo, BusRelations);
        return Complete(irp, STATUS_SUCCESS, 0);
    case VKB_IOCTL_READ_AHEAD:
        return ReadAhead(irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static NTSTATUS BusPnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        irp->IoStatus.Status = IoSetDeviceInterfaceState(&bus->link, TRUE);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            PDEVICE_RELATIONS relations;
            LIST_ENTRY *e;
            ULONG count = 0;
            KIRQL irql;
            KeAcquireSpinLock(&lock, &irql);
            for (e = children.Flink; e != &children; e = e->Flink)
                ++count;
            /* Non-paged, since the lock is held from counting to filling so that the list cannot
               change in between. DEVICE_RELATIONS already has room for one object, so a count of 0
               is fine too. */
            relations = ExAllocatePoolWithTag(NonPagedPool,
                                              sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT), TAG);
            if (relations) {
                relations->Count = 0;
                for (e = children.Flink; e != &children; e = e->Flink) {
                    CHILD *c = CONTAINING_RECORD(e, CHILD, entry);
                    relations->Objects[relations->Count++] = c->self;
                    /* One reference for each reported child, dropped by the PnP manager. */
                    ObfReferenceObject(c->self);
                }
            }
            KeReleaseSpinLock(&lock, irql);
            if (!relations)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            irp->IoStatus.Information = (ULONG_PTR)relations;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        /* The removal needs the fields after the IRP has gone down, so the extension is kept in a
           local. Passing the IRP on comes before detaching, and deleting the device comes last
           because `gone` lies inside it. */
        BUS *gone = bus;
        RemoveAllChildren();
        IoSetDeviceInterfaceState(&gone->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(gone->lower, irp);
        IoDetachDevice(gone->lower);
        RtlFreeUnicodeString(&gone->link);
        /* Lets AddDevice accept a bus device again. */
        bus = NULL;
        IoDeleteDevice(gone->self);
        return status;
    }
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->lower, irp);
}

/* --- dispatch ---------------------------------------------------------------------- */

static CHILD *ChildOf(PDEVICE_OBJECT device)
{
    CHILD *child = device->DeviceExtension;
    return child && child->magic == MAGIC_CHILD ? child : NULL;
}

static BOOLEAN IsBus(PDEVICE_OBJECT device)
{
    BUS *b = device->DeviceExtension;
    return b && b->magic == MAGIC_BUS;
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    CHILD *child = ChildOf(device);
    if (child) {
        /* Exclusivity is the host's business: Wine has already opened the file
         * when this arrives. */
        NotifyHost(VKB_CREATE, child, irp);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    CHILD *child = ChildOf(device);
    if (child) {
        DropAhead((ULONG_PTR)IoGetCurrentIrpStackLocation(irp)->FileObject, 0);
        NotifyHost(VKB_CLOSE, child, irp);
    } else if (IsBus(device)) {
        /* The host's handle: its children leave with it, and a fetch it left
         * behind ends. */
        KIRQL irql;
        PIRP fetch;
        RemoveAllChildren();
        KeAcquireSpinLock(&lock, &irql);
        fetch = TakeFetch();
        while (!IsListEmpty(&toHost)) {
            PENDING *p = CONTAINING_RECORD(toHost.Flink, PENDING, entry);
            if (p->irp)
                break; /* requests of children: failed by their removal */
            RemoveEntryList(&p->entry);
            ExFreePoolWithTag(p, TAG);
        }
        KeReleaseSpinLock(&lock, irql);
        if (fetch)
            Complete(fetch, STATUS_CANCELLED, 0);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    (void)device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchIo(PDEVICE_OBJECT device, PIRP irp)
{
    CHILD *child = ChildOf(device);
    if (child)
        return ForwardToHost(child, irp);
    /* The bus device answers control codes only; reads and writes on it are refused. */
    if (IsBus(device) && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        return BusControl(irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    CHILD *child = ChildOf(device);
    if (child)
        return ChildPnp(child, irp);
    if (IsBus(device))
        return BusPnp(irp);
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    /* Tells the power manager that the next power request may come, which must happen before this
       one is completed or passed on. */
    PoStartNextPowerIrp(irp);
    if (IsBus(device)) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(bus->lower, irp);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    BUS *b;
    NTSTATUS status;
    /* The globals hold the state of a single bus, so a second one is turned away until BusPnp has
       removed the first. */
    if (bus)
        return STATUS_DEVICE_ALREADY_ATTACHED; /* one bus */
    status = IoCreateDevice(driver, sizeof(BUS), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    b = fdo->DeviceExtension;
    memset(b, 0, sizeof(*b));
    b->magic = MAGIC_BUS;
    b->self = fdo;
    b->pdo = pdo;
    /* Done before attaching, so a failure needs no more than deleting the new device. */
    status = IoRegisterDeviceInterface(pdo, &controlClass, NULL, &b->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    b->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    /* Set after `lower` is filled in, since the PnP and power paths forward through it. */
    bus = b;
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver)
{
    (void)driver;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry)
{
    (void)registry;
    driverObject = driver;
    KeInitializeSpinLock(&lock);
    InitializeListHead(&children);
    InitializeListHead(&toHost);
    InitializeListHead(&ahead);
    InitializeListHead(&withHost);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_READ] = DispatchIo;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchIo;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchIo;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

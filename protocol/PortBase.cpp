/*
 * Keeps one endpoint pointer per protocol id and passes port events to every slot. Empty slots
 * hold the shared CProtocolDummy instead of null, which lets the notification loops call through
 * each slot unchecked. Error texts come from the codec's own table first and otherwise from the
 * concrete port.
 */
#include "protocol/PortBase.h"

#include "i18n/Mark.h"
#include "protocol/ProtocolBase.h"

namespace Vexa {
namespace Port {
namespace {

bool IsSlotId(std::int32_t id) { return id >= 0 && id < kSlotCount; }

} // namespace

CPortBase::CPortBase()
{
    for (auto& slot : slots)
        slot = &Protocol::CProtocolDummy::Instance();
}

// Endpoints are not owned or deleted here. One must be unregistered before it dies, or the next
// notification calls through a dangling pointer.
CPortBase::~CPortBase() = default;

int CPortBase::Register(Protocol::CProtocolBase* endpoint)
{
    const std::int32_t id = endpoint->GetProtocolId();
    if (!IsSlotId(id))
        return -1;
    // A previous holder of the slot is replaced without being told.
    slots[id] = endpoint;
    return id;
}

int CPortBase::Unregister(Protocol::CProtocolBase* endpoint)
{
    // This virtual call is pure in CProtocolBase, so the derived endpoint must still be alive.
    const std::int32_t id = endpoint->GetProtocolId();
    if (!IsSlotId(id))
        return -1;
    slots[id] = &Protocol::CProtocolDummy::Instance();
    return id;
}

bool CPortBase::IsRegistered(const Protocol::CProtocolBase* endpoint) const
{
    for (const auto* slot : slots)
        if (slot == endpoint)
            return true;
    return false;
}

// An empty slot yields the dummy; nullptr means the id is out of range.
Protocol::CProtocolBase* CPortBase::GetSlot(int id) const { return IsSlotId(id) ? slots[id] : nullptr; }

// Each notification walks the slots in ascending order. An endpoint may
// unregister (or register another) while it is being notified; the walk reads
// each slot when it gets there.
void CPortBase::NotifyOpen()
{
    for (int i = 0; i < kSlotCount; ++i)
        slots[i]->OnPortOpen();
}

void CPortBase::NotifyClose()
{
    for (int i = 0; i < kSlotCount; ++i)
        slots[i]->OnPortClose();
}

void CPortBase::NotifyError(const CPortError& error)
{
    for (int i = 0; i < kSlotCount; ++i)
        slots[i]->OnError(error);
}

const char* GetCodecErrorText(std::int32_t code)
{
    switch (code) {
    case kPortFailure: return N_("Port failure");
    case kPortCrcError: return N_("Message CRC error");
    case kPortBufferSizeError: return N_("Buffer size error");
    case kPortUnknownProtocol: return N_("Unknown protocol");
    case kPortUnregisteredProtocol: return N_("Unregistered protocol");
    case kPortSendFailed: return N_("Send failed");
    case kPortUnknownMessage: return N_("Unknown message");
    default: return nullptr;
    }
}

std::string CPortBase::GetErrorText(const CPortError& error) const
{
    // Code 0 has no codec text either, so it goes to the port.
    if (const char* text = GetCodecErrorText(error.code))
        return text;
    return GetPortErrorText(error);
}

} // namespace Port
} // namespace Vexa

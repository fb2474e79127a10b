/*
 * Passes frame calls from a message to its owning endpoint and on to that endpoint's port. The
 * endpoint adds itself as an argument, which tells the port whose frame it is handling. Neither
 * hop checks for null, so a message needs an owner and the owner a port; CProtocolDummy has no
 * port and must not be used for these calls.
 */
#include "protocol/ProtocolBase.h"

namespace Vexa {
namespace Protocol {

void CMsgBase::WriteHeader(CMsgBuffer& buffer, std::int32_t msgId) { owner->WriteHeader(buffer, msgId); }
void CMsgBase::WriteTrailer(CMsgBuffer& buffer) { owner->WriteTrailer(buffer); }
void CMsgBase::ReadHeader(CMsgBuffer& buffer, std::int32_t msgId, Port::CMsgHeader* header)
{
    owner->ReadHeader(buffer, msgId, header);
}
std::uint16_t CMsgBase::ReadTrailer(CMsgBuffer& buffer) { return owner->ReadTrailer(buffer); }

std::int32_t CProtocolBase::Send(CMsgBuffer& buffer) { return port->Send(this, buffer); }
void CProtocolBase::WriteHeader(CMsgBuffer& buffer, std::int32_t msgId) { port->WriteHeader(this, buffer, msgId); }
void CProtocolBase::WriteTrailer(CMsgBuffer& buffer) { port->WriteTrailer(this, buffer); }
void CProtocolBase::ReadHeader(CMsgBuffer& buffer, std::int32_t msgId, Port::CMsgHeader* header)
{
    port->ReadHeader(this, buffer, msgId, header);
}
std::uint16_t CProtocolBase::ReadTrailer(CMsgBuffer& buffer) { return port->ReadTrailer(this, buffer); }
std::string CProtocolBase::GetErrorText(const Port::CPortError& error) const { return port->GetErrorText(error); }

// Leaving the instance allocated keeps the empty slots of ports with static lifetime valid during
// program exit.
CProtocolDummy& CProtocolDummy::Instance()
{
    // Created on first use, which is during static initialisation of the first
    // port at the latest, and never destroyed.
    static CProtocolDummy* instance = new CProtocolDummy();
    return *instance;
}

} // namespace Protocol
} // namespace Vexa

/*
 * Turns typed card calls into DeviceIoControl requests on a card's handle. Property reads and
 * writes, and the register functions built on them, all end in PropertyCall, which builds the
 * request, picks the control code, offers a reply buffer and unpacks what comes back. Two flags
 * tell the variants apart: whether the caller's buffer is sent, and whether it is filled from the
 * reply. These calls report failure as pr_CallFailed, whereas Configurable throws.
 */
#include "qbdrvifc.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Tools.h"

const uint32_t CardPropertyIoctlTable[4] = {
    IOCTL_CARD_GET_PROPERTY_UNLOCKED,  // read, channel 0
    IOCTL_CARD_GET_PROPERTY,           // read, channel 1
    IOCTL_CARD_SET_PROPERTY_UNLOCKED,  // write, channel 0
    IOCTL_CARD_SET_PROPERTY,           // write, channel 1
};
// Stops the build if a change in the wire headers shifts one of the control codes.
static_assert(IOCTL_CARD_GET_PROPERTY_UNLOCKED == 0xC211E062 && IOCTL_CARD_GET_PROPERTY == 0xC211E04A);
static_assert(IOCTL_CARD_SET_PROPERTY_UNLOCKED == 0xC211E066 && IOCTL_CARD_SET_PROPERTY == 0xC211E04E);

namespace {

constexpr DWORD kReplyHeaderBytes = offsetof(TCardPropertyReply, Data);

// Copies the usable data of a reply: the reply must hold its result and
// length words; its length is believed no further than the bytes that came
// back and the caller's room.
int32_t TakeReply(DWORD returned, const TCardPropertyReply& reply, void* buffer, uint32_t length, bool copy) {
    // The reply buffer starts zeroed, so without this test a short answer would read as result 0.
    if (returned < kReplyHeaderBytes) return pr_CallFailed;
    if (copy && buffer) {
        const uint32_t came_back = returned - kReplyHeaderBytes;
        // Length is signed: a negative one counts as 0 here, as the plain cast would make it huge.
        const uint32_t reply_length = reply.Length > 0 ? uint32_t(reply.Length) : 0;
        // With room for 16 bytes, a reply Length of 12 and 16 bytes returned, came_back is 8 and 8
        // bytes are copied. The caller is not told the count.
        const uint32_t bytes = std::min({length, reply_length, came_back});
        if (bytes) std::memcpy(buffer, reply.Data, bytes);
    }
    return reply.Result;
}

int32_t PropertyCall(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, bool write, int channel,
                     bool send_payload, bool copy_back) {
    const HANDLE handle = CardFileHandle(card);
    if (!IsValidHandle(handle)) return pr_CallFailed;
    TCardPropertyRequest request{};
    const DWORD input_size = BuildCardPropertyRequest(id, send_payload ? buffer : nullptr, length, request);
    const DWORD output_room = CardPropertyOutputRoom(length);
    // On the heap because the reply structure takes 14688 bytes.
    auto reply = std::make_unique<TCardPropertyReply>();
    // Any non-zero channel counts as 1, so a write on channel 1 picks entry 2 + 1 = 3.
    const uint32_t code = CardPropertyIoctlTable[(write ? 2 : 0) + (channel ? 1 : 0)];
    DWORD returned = 0;
    if (!DeviceIoControl(handle, code, &request, input_size, reply.get(), output_room, &returned, nullptr))
        return pr_CallFailed;
    return TakeReply(returned, *reply, buffer, length, copy_back);
}

}  // namespace

HANDLE CardFileHandle(const TCardIfc* card) { return QcifFileOf(card); }

bool DeviceIoControlIn(HANDLE handle, DWORD code, const void* input, DWORD input_size) {
    if (!IsValidHandle(handle)) return false;
    DWORD returned = 0;
    // DeviceIoControl takes a non-const input pointer, hence the cast. The null last argument
    // passes no OVERLAPPED structure.
    return DeviceIoControl(handle, code, const_cast<void*>(input), input_size, nullptr, 0, &returned, nullptr);
}

bool DeviceIoControlOut(HANDLE handle, DWORD code, void* output, DWORD output_size) {
    if (!IsValidHandle(handle)) return false;
    DWORD returned = 0;
    return DeviceIoControl(handle, code, nullptr, 0, output, output_size, &returned, nullptr);
}

uint32_t Configurable(const TCardIfc* card) {
    uint32_t answer = 0;
    if (!DeviceIoControlOut(CardFileHandle(card), IOCTL_CARD_CONFIGURABLE, &answer, sizeof answer))
        throw Exception("qbdrvifc_Configurable: Kernel Driver Communication FAILED.");
    return answer;
}

// The answer counts the 4-byte id: a 12-byte payload gives 16, a length of 300 is cut to 268 and
// gives 272, and no buffer gives 4.
DWORD BuildCardPropertyRequest(int32_t id, const void* buffer, uint32_t length, TCardPropertyRequest& request) {
    request.Id = id;
    if (!buffer) return offsetof(TCardPropertyRequest, Payload);
    const uint32_t payload = std::min(length, CardPropertyMaxPayload);
    if (payload) std::memcpy(request.Payload, buffer, payload);
    return offsetof(TCardPropertyRequest, Payload) + payload;
}

// The cap comes before the addition, so a huge length cannot wrap round; the largest answer, 14680
// + 8, is exactly the size of TCardPropertyReply.
DWORD CardPropertyOutputRoom(uint32_t length) { return std::min(length, CardPropertyMaxData) + kReplyHeaderBytes; }

// The buffer is output only: its content is not sent. A read that needs parameters has to go
// through CardPropertyRequestOn.
int32_t GetCardPropertyOn(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, int channel) {
    return PropertyCall(card, id, buffer, length, false, channel, false, true);
}

int32_t GetCardProperty(const TCardIfc* card, int32_t id, void* buffer, uint32_t length) {
    return GetCardPropertyOn(card, id, buffer, length, 1);
}

// The buffer is both input and output, so the caller's payload may be changed after the call.
int32_t SetCardPropertyOn(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, int channel) {
    return PropertyCall(card, id, buffer, length, true, channel, true, true);
}

int32_t SetCardProperty(const TCardIfc* card, int32_t id, void* buffer, uint32_t length) {
    return SetCardPropertyOn(card, id, buffer, length, 1);
}

// A read here sends the buffer and then overwrites it with the reply, while a write leaves it
// untouched.
int32_t CardPropertyRequestOn(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, bool write,
                              int channel) {
    return PropertyCall(card, id, buffer, length, write, channel, buffer != nullptr, !write);
}

int32_t CardPropertyRequest(const TCardIfc* card, int32_t id, void* buffer, uint32_t length, bool write) {
    return CardPropertyRequestOn(card, id, buffer, length, write, 1);
}

int32_t WriteCardProperty(const TCardIfc* card, int32_t id, void* buffer, uint32_t length) {
    return CardPropertyRequestOn(card, id, buffer, length, true, 1);
}

int32_t ReadCardRegister(const TCardIfc* card, int32_t space, int32_t address, uint32_t& value) {
    TCardRegRequest request{space, address, 0};
    const int32_t result = CardPropertyRequest(card, pid_Reg, &request, sizeof request, false);
    // The reply lands over the request itself. If the call fails, Value is still the initial 0, so
    // only the result tells a failure from a register that holds 0.
    value = uint32_t(request.Value);
    return result;
}

int32_t ReadCardRegisterSpace1(const TCardIfc* card, int32_t address, uint32_t& value) {
    return ReadCardRegister(card, 1, address, value);
}

// Addresses space 0 only. The cast to int32_t keeps the bit pattern, and data in the reply are
// ignored.
int32_t WriteCardRegister(const TCardIfc* card, int32_t address, uint32_t value) {
    TCardRegRequest request{0, address, int32_t(value)};
    return WriteCardProperty(card, pid_Reg, &request, sizeof request);
}
